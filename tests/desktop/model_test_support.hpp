// Shared pieces of the tests of the QML types: listings of a class's own meta-object members, and
// a members' server whose answers the test scripts.
#pragma once

#include <QMetaMethod>
#include <QMetaObject>
#include <QMetaProperty>
#include <QStringList>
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

// Holds a server answer back until the test opens it.
class Gate {
public:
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
    bool open_ = false;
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
    static constexpr std::chrono::milliseconds kDeadline{10'000};

    MembersServer() {
        const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
            const Reply reply = next(request.method + " " + request.path, request.body);
            if (reply.gate) {
                reply.gate->wait(kDeadline);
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
        return http_.wait_for_requests(count, kDeadline);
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
