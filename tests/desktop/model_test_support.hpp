// Shared pieces of the tests of the QML types: a temporary home, listings of a class's own
// meta-object members and of a list model's rows, a count of the results posted back, and a
// members' server whose answers the test scripts.
#pragma once

#include <stdlib.h>

#include <QAbstractItemModel>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QObject>
#include <QStringList>
#include <QVariantMap>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/http_server.hpp"
#include "support/recorder.hpp"

namespace orvik::testing {

// The deadline of every wait: in ms for the QTRY_* macros, and as a duration.
inline constexpr int kWaitMs = 10'000;
inline constexpr std::chrono::milliseconds kWait{kWaitMs};

// Makes `root` the home of the test: HOME, XDG_CONFIG_HOME (root/config) and XDG_STATE_HOME
// (root/state).
inline void use_home(const QByteArray& root) {
    ::setenv("HOME", root.constData(), 1);
    ::setenv("XDG_CONFIG_HOME", (root + "/config").constData(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").constData(), 1);
}

// One line per own method or signal, in index order: "signal|method <type> <signature>".
inline QStringList own_member_signatures(const QMetaObject& meta) {
    QStringList members;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        const QString kind = method.methodType() == QMetaMethod::Signal   ? QStringLiteral("signal")
                             : method.methodType() == QMetaMethod::Method ? QStringLiteral("method")
                                                                          : QStringLiteral("other");
        members.push_back(kind + QLatin1Char(' ') + QString::fromLatin1(method.typeName()) +
                          QLatin1Char(' ') + QString::fromLatin1(method.methodSignature()));
    }
    return members;
}

// One line per own property: "name type [r][w][n:notify][c]".
inline QStringList own_properties(const QMetaObject& meta) {
    QStringList properties;
    for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i) {
        const QMetaProperty property = meta.property(i);
        QString line = QString::fromLatin1(property.name()) + QLatin1Char(' ') +
                       QString::fromLatin1(property.typeName()) + QLatin1Char(' ');
        line += property.isReadable() ? QStringLiteral("r") : QString();
        line += property.isWritable() ? QStringLiteral("w") : QString();
        if (property.hasNotifySignal()) {
            line += QStringLiteral("n:") + QString::fromLatin1(property.notifySignal().name());
        }
        line += property.isConstant() ? QStringLiteral("c") : QString();
        properties.push_back(line);
    }
    return properties;
}

// Every role of `row`, by role name.
inline QVariantMap row_of(const QAbstractItemModel& model, int row) {
    QVariantMap values;
    const auto names = model.roleNames();
    for (auto it = names.begin(); it != names.end(); ++it) {
        values.insert(QString::fromUtf8(it.value()), model.data(model.index(row, 0), it.key()));
    }
    return values;
}

// Counts the queued calls that reach the application object (how results come back).
class MetaCallCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::MetaCall) {
            ++count;
        }
        return false;
    }
};

// Holds server answers back while it is closed; closed from the start unless made `open`.
class Gate {
public:
    explicit Gate(bool open = false) : open_(open) {}

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    bool wait(std::chrono::milliseconds deadline) {
        std::unique_lock lock(mutex_);
        return opened_.wait_for(lock, deadline, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_;
};

struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    // Set: the answer waits until the gate opens (or the server goes away).
    std::shared_ptr<Gate> gate;
};

// The members' server: answers each "METHOD path" from a queue of replies (the last one stays
// for every further request) and 404 where nothing is set.
class MembersServer {
public:
    MembersServer() {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            const Reply reply = next(request.method + " " + request.path, request.body);
            if (reply.gate) {
                reply.gate->wait(kWait);
            }
            response.status = reply.status;
            if (!reply.body.empty()) {
                response.set_content(reply.body, reply.content_type);
            }
        };
        const std::string any = ".*";
        http_.server().Get(any, handler);
        http_.server().Put(any, handler);
        http_.server().Post(any, handler);
        http_.server().Delete(any, handler);
        http_.start();
    }
    ~MembersServer() {
        std::lock_guard lock(mutex_);
        for (auto& gate : gates_) {
            gate->open();
        }
    }

    MembersServer(const MembersServer&) = delete;
    MembersServer& operator=(const MembersServer&) = delete;

    void answer(const std::string& method, const std::string& path, Reply reply) {
        std::lock_guard lock(mutex_);
        if (reply.gate) {
            gates_.push_back(reply.gate);
        }
        replies_[method + " " + path].push_back(std::move(reply));
    }

    // Drops the replies set so far for "METHOD path".
    void forget(const std::string& method, const std::string& path) {
        std::lock_guard lock(mutex_);
        replies_.erase(method + " " + path);
    }

    [[nodiscard]] std::string base_url() const { return http_.base_url(); }
    [[nodiscard]] std::vector<SeenRequest> requests() const { return http_.requests(); }
    bool wait_for_requests(std::size_t count) const {
        return http_.wait_for_requests(count, kWait);
    }

    // The bodies of the requests handled so far, in arrival order (the recorded requests come
    // without them).
    Recorder<std::string>& bodies() { return bodies_; }

    // The body of the last "METHOD path" request that reached a handler, or "<none>".
    [[nodiscard]] std::string body_of(const std::string& key) {
        std::lock_guard lock(mutex_);
        for (auto it = keyed_bodies_.rbegin(); it != keyed_bodies_.rend(); ++it) {
            if (it->first == key) {
                return it->second;
            }
        }
        return "<none>";
    }

private:
    Reply next(const std::string& key, const std::string& body) {
        bodies_.add(body);
        std::lock_guard lock(mutex_);
        keyed_bodies_.emplace_back(key, body);
        auto found = replies_.find(key);
        if (found == replies_.end() || found->second.empty()) {
            return Reply{.status = 404};
        }
        Reply reply = found->second.front();
        if (found->second.size() > 1) {
            found->second.pop_front();
        }
        return reply;
    }

    std::mutex mutex_;
    std::map<std::string, std::deque<Reply>> replies_;
    std::vector<std::shared_ptr<Gate>> gates_;
    std::vector<std::pair<std::string, std::string>> keyed_bodies_;
    Recorder<std::string> bodies_;
    HttpServer http_;
};

}  // namespace orvik::testing
