// The WireGuard refresh at start against a private system bus, with a stand-in for the daemon's
// WireGuard object that the test starts, stops, lets refuse or hold: the attempts, what they
// pass, the log lines, the pause between the attempts and the end of the program during the
// pause or an attempt.

#include "lib/wireguard_refresh.hpp"

#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QtTest>
#include <asio/awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "dbus/orvikkit/names.hpp"
#include "dbus/service/wireguard_service.hpp"
#include "log/log.hpp"
#include "model_test_support.hpp"
#include "qt_test_main.hpp"
#include "runtime/runtime.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/vtable_items.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvik::testing::PrivateBus;

// The upper bound for every wait on log lines, on calls and on the end of a refresh; tests that
// pass a pause add the pause to it, so a slow machine still has the full bound left for the
// attempts themselves.
constexpr std::chrono::milliseconds kDeadline{10'000};
// Suffix of a first-failure line; the tests expect it whatever pause they pass, from 0s to 1h.
constexpr const char* kRetryLine = ". Will retry in 5 minutes";
// A failure line is the prefix, the error text and the suffix, e.g. kFirstFailure +
// "org.freedesktop.DBus.Error.Failed: error sending request" + kRetryLine.
constexpr const char* kFirstFailure = "ERROR orvik_desktop] Failed to update Wireguard config: ";
constexpr const char* kSecondFailure =
    "ERROR orvik_desktop] Failed to update Wireguard config again: ";
constexpr const char* kNoRetryLine = ". Will not retry again";
// The error name the bus gives when nobody owns the daemon's name, with ": " so it can be matched
// against the start of the error text; the message after it is compared only in part.
constexpr const char* kServiceUnknown = "org.freedesktop.DBus.Error.ServiceUnknown: ";

// Keeps every log line without its time stamp ("LEVEL target] message"); a test can wait for
// lines to arrive.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Returns a copy taken under the sink's own mutex, so a test can read while worker threads
    // keep logging.
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines of the refresh (target "orvik_desktop" itself).
    std::vector<std::string> refresh_lines() {
        // The pattern has a space before the target and "] " after it, so only a target of exactly
        // "orvik_desktop" matches, not one that merely contains it.
        std::vector<std::string> found;
        for (auto& line : lines()) {
            if (line.find(" orvik_desktop] ") != std::string::npos) {
                found.push_back(std::move(line));
            }
        }
        return found;
    }
    // Counts every refresh line since the sink was made, not only those after this call; returns
    // false if fewer than `count` arrived within kDeadline.
    bool wait_for_refresh_lines(std::size_t count) {
        std::unique_lock lock(wait_mutex_);
        return added_.wait_for(lock, kDeadline, [&] { return refresh_count_ >= count; });
    }

protected:
    // base_sink calls this with its mutex held, and that mutex is what guards lines_.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line = fmt::to_string(formatted);
        // Drops the time stamp up to the first space; a line without a space keeps everything,
        // since npos + 1 wraps to 0.
        line = line.substr(line.find(' ') + 1);
        // Removes the end-of-line characters the formatter adds, so ends_with checks see the
        // message's last words.
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        // Decided before the line is moved into lines_.
        const bool refresh = line.find(" orvik_desktop] ") != std::string::npos;
        lines_.push_back(std::move(line));
        if (refresh) {
            {
                std::lock_guard lock(wait_mutex_);
                // The count lives under wait_mutex_, not the sink's mutex, so a waiter never needs
                // the lock held by sink_it_'s caller.
                ++refresh_count_;
            }
            // Notified after wait_mutex_ is released, so woken waiters do not block on it at once.
            added_.notify_all();
        }
    }
    // Lines are stored at once; there is nothing to flush.
    void flush_() override {}

private:
    std::vector<std::string> lines_;
    // Taken after the sink's own mutex, never before it.
    std::mutex wait_mutex_;
    std::condition_variable added_;
    std::size_t refresh_count_ = 0;
};

// The daemon's WireGuard object on the test bus: owns the daemon's name, records each
// UpdateWireguard with the time it arrived and answers it empty, or as the test says.
class WireguardStandIn {
public:
    // One recorded UpdateWireguard; `at` lets a test measure the pause before an attempt.
    struct Call {
        std::string host;
        std::string token;
        Clock::time_point at;
    };
    // An error answer; nothing: answer empty. A held call is never answered.
    struct Answer {
        // Error name and message of the error reply.
        std::optional<std::pair<std::string, std::string>> error;
        bool hold = false;
    };

    // Uses a connection of its own, so its event loop thread is the only one that runs on_call;
    // the name is requested after the vtable is added, so the method already exists once a caller
    // can find the name.
    explicit WireguardStandIn(const PrivateBus& bus)
        : connection_(bus.connect()),
          object_(
              sdbus::createObject(*connection_, sdbus::ObjectPath{orvik::dbus::kWireguardPath})) {
        object_
            ->addVTable(orvik::testing::method_item(
                "UpdateWireguard", "(ss)", "",
                [this](sdbus::MethodCall call) { on_call(std::move(call)); }))
            .forInterface(sdbus::InterfaceName{orvik::dbus::kWireguardInterface});
        connection_->requestName(sdbus::ServiceName{orvik::dbus::kOrvikServiceName});
        connection_->enterEventLoopAsync();
    }
    // Leaves the event loop before dropping held calls, so no on_call adds to held_ while it is
    // cleared; held calls end without any reply.
    ~WireguardStandIn() {
        connection_->leaveEventLoop();
        std::lock_guard lock(mutex_);
        held_.clear();
    }

    WireguardStandIn(const WireguardStandIn&) = delete;
    WireguardStandIn& operator=(const WireguardStandIn&) = delete;

    // Answers for the next calls, in order; after them every call is answered empty.
    void then(Answer answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }

    orvik::testing::Recorder<Call>& calls() { return calls_; }

private:
    // Takes the next answer under the mutex, then records the call, then replies, holds or
    // refuses.
    void on_call(sdbus::MethodCall call) {
        sdbus::Struct<std::string, std::string> body;
        call >> body;
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            if (!answers_.empty()) {
                answer = std::move(answers_.front());
                answers_.pop_front();
            }
        }
        // Recorded before any reply is sent, so a test waiting on calls() also sees a held call,
        // and sees each call before the refresh can react to its answer.
        calls_.add(Call{std::get<0>(body), std::get<1>(body), Clock::now()});
        if (answer.hold) {
            std::lock_guard lock(mutex_);
            // Kept alive and never answered, so the caller's attempt stays pending until the
            // program ends.
            held_.push_back(std::make_unique<sdbus::MethodCall>(std::move(call)));
            return;
        }
        if (answer.error) {
            call.createErrorReply(
                    sdbus::Error(sdbus::Error::Name{answer.error->first}, answer.error->second))
                .send();
            return;
        }
        call.createReply().send();
    }

    // Guards answers_ and held_; on_call runs on the event loop thread while the test calls then()
    // on its own.
    std::mutex mutex_;
    std::deque<Answer> answers_;
    std::vector<std::unique_ptr<sdbus::MethodCall>> held_;
    orvik::testing::Recorder<Call> calls_;
    std::unique_ptr<sdbus::IConnection> connection_;
    // Declared after connection_, so it is destroyed before the connection it was created on.
    std::unique_ptr<sdbus::IObject> object_;
};

// Runs the refresh and fulfils `done` when it has ended.
asio::awaitable<void> refresh_then_signal(orvik::Runtime& runtime, Clock::duration retry_delay,
                                          std::shared_ptr<std::promise<void>> done) {
    co_await orvik::desktop::refresh_wireguard_at_start(runtime, retry_delay);
    // Reached only when the refresh returns; if the runtime drops the task first, the promise dies
    // unset and the future throws std::future_error with broken_promise.
    done->set_value();
}

std::future<void> start_refresh(orvik::Runtime& runtime, Clock::duration retry_delay) {
    // Shared so the coroutine frame keeps the promise alive however long the refresh runs.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    runtime.spawn(refresh_then_signal(runtime, retry_delay, std::move(done)));
    return ended;
}

// QCOMPARE on QString prints both values when a comparison fails.
QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

class WireguardRefreshTest : public QObject {
    Q_OBJECT

private:
    QTemporaryDir home_;
    std::unique_ptr<PrivateBus> system_bus_;
    std::unique_ptr<orvik::Runtime> runtime_;
    std::shared_ptr<LineSink> sink_;

    void store_login(const std::string& host, const std::string& token) {
        // Stores host and token through the settings code under the test's home, where the refresh
        // reads them.
        QVERIFY(orvik::save_config({host, token}).has_value());
    }
    static std::unique_ptr<orvik::Runtime> new_runtime() {
        // A fresh runtime per test, so cleanup() can end whatever a test left running.
        return std::make_unique<orvik::Runtime>(
            orvik::Runtime::Options{.workers = 2, .blocking_threads = 4});
    }

private slots:
    void initTestCase() {
        QVERIFY(home_.isValid());
        // Every settings file of the run lives in this temporary directory.
        orvik::testing::use_home(home_.path().toUtf8());
        system_bus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
        system_bus_->export_as_system_bus();
    }
    void cleanupTestCase() { system_bus_.reset(); }
    void init() {
        // A new sink per test, so the refresh-line count starts at zero.
        sink_ = std::make_shared<LineSink>();
        orvik::log::init(orvik::log::Filter::parse("trace"), sink_);
        runtime_ = new_runtime();
        // The login most tests expect to see passed on; tests that need none overwrite it.
        store_login("https://members.example.org", "tok-1");
    }
    // Dropping the runtime ends any refresh still pausing or waiting on a call.
    void cleanup() { runtime_.reset(); }

    void firstAttemptSucceedsWithoutALogLine() {
        WireguardStandIn daemon(*system_bus_);
        // With a 1h pause the future is ready within kDeadline only if the first attempt
        // succeeded.
        auto ended = start_refresh(*runtime_, 1h);
        QCOMPARE(ended.wait_for(kDeadline), std::future_status::ready);
        const auto calls = daemon.calls().all();
        QCOMPARE(calls.size(), std::size_t{1});
        QCOMPARE(q(calls[0].host), QString("https://members.example.org"));
        QCOMPARE(q(calls[0].token), QString("tok-1"));
        QVERIFY(sink_->refresh_lines().empty());
    }

    void loggedOutStillAsksTheDaemon() {
        // An empty configuration still leads to a call, with empty host and token.
        QVERIFY(orvik::save_config({}).has_value());
        WireguardStandIn daemon(*system_bus_);
        runtime_->block_on(orvik::desktop::refresh_wireguard_at_start(*runtime_, 1h));
        const auto calls = daemon.calls().all();
        QCOMPARE(calls.size(), std::size_t{1});
        QCOMPARE(q(calls[0].host), QString());
        QCOMPARE(q(calls[0].token), QString());
    }

    void oneAttemptReportsTheDaemonsError() {
        WireguardStandIn daemon(*system_bus_);
        daemon.then({.error = std::pair{"org.freedesktop.DBus.Error.Failed", "host is empty"}});
        auto result = runtime_->block_on(orvik::desktop::request_wireguard_update(*runtime_));
        QVERIFY(!result.has_value());
        // The error text is the D-Bus error name, ": " and the daemon's message.
        QCOMPARE(q(result.error().text()),
                 QString("org.freedesktop.DBus.Error.Failed: host is empty"));
        // The next attempt opens a connection of its own and succeeds.
        QVERIFY(runtime_->block_on(orvik::desktop::request_wireguard_update(*runtime_)));
        QCOMPARE(daemon.calls().all().size(), std::size_t{2});
    }

    void daemonArrivingDuringThePauseGetsTheSecondAttempt() {
        const auto delay = 2s;
        auto ended = start_refresh(*runtime_, delay);
        // No daemon yet: the first attempt fails with ServiceUnknown and its line is logged before
        // the 2s pause starts.
        QVERIFY(sink_->wait_for_refresh_lines(1));
        const auto failed_at = Clock::now();
        WireguardStandIn daemon(*system_bus_);

        QCOMPARE(ended.wait_for(kDeadline + delay), std::future_status::ready);
        const auto calls = daemon.calls().all();
        QCOMPARE(calls.size(), std::size_t{1});
        // Not before the pause is over (the line was written just before it began).
        QVERIFY(calls[0].at - failed_at >= delay - 100ms);
        const auto lines = sink_->refresh_lines();
        QCOMPARE(lines.size(), std::size_t{1});
        QVERIFY2(lines[0].starts_with(std::string(kFirstFailure) + kServiceUnknown),
                 lines[0].c_str());
        QVERIFY2(lines[0].ends_with(kRetryLine), lines[0].c_str());
        QVERIFY2(lines[0].find(orvik::dbus::kOrvikServiceName) != std::string::npos,
                 lines[0].c_str());
    }

    void twoFailuresGiveTwoLinesAndNoThirdAttempt_data() {
        QTest::addColumn<bool>("daemon_running");
        QTest::addColumn<QString>("error");
        QTest::newRow("daemon absent") << false << QString(kServiceUnknown);
        QTest::newRow("daemon refuses")
            << true << QString("org.freedesktop.DBus.Error.Failed: error sending request");
    }
    void twoFailuresGiveTwoLinesAndNoThirdAttempt() {
        QFETCH(bool, daemon_running);
        QFETCH(QString, error);
        std::optional<WireguardStandIn> daemon;
        if (daemon_running) {
            daemon.emplace(*system_bus_);
            for (int i = 0; i < 3; ++i) {
                // Three refusals though two attempts are expected: a third attempt would also be
                // refused instead of succeeding quietly, and the count of 2 below catches it.
                daemon->then({.error = std::pair{"org.freedesktop.DBus.Error.Failed",
                                                 "error sending request"}});
            }
        }
        // Returns after the second failure; the 50ms pause keeps the test short.
        runtime_->block_on(orvik::desktop::refresh_wireguard_at_start(*runtime_, 50ms));
        const auto lines = sink_->refresh_lines();
        QCOMPARE(lines.size(), std::size_t{2});
        QVERIFY2(q(lines[0]).startsWith(kFirstFailure + error), lines[0].c_str());
        QVERIFY2(lines[0].ends_with(kRetryLine), lines[0].c_str());
        QVERIFY2(q(lines[1]).startsWith(kSecondFailure + error), lines[1].c_str());
        QVERIFY2(lines[1].ends_with(kNoRetryLine), lines[1].c_str());
        if (daemon) {
            QCOMPARE(daemon->calls().all().size(), std::size_t{2});
        }
        // Only a refusing daemon gives a fixed message; the ServiceUnknown text goes on with the
        // bus's own wording, so it is only compared at the start.
        if (daemon_running) {
            // Exactly as the daemon put it.
            QCOMPARE(q(lines[0]), QString(kFirstFailure) + error + kRetryLine);
            QCOMPARE(q(lines[1]), QString(kSecondFailure) + error + kNoRetryLine);
        }
    }

    void loginStoredDuringThePauseIsPassedOn() {
        QVERIFY(orvik::save_config({}).has_value());
        WireguardStandIn daemon(*system_bus_);
        // The first attempt, made with the empty login, is refused, which starts the 2s pause.
        daemon.then({.error = std::pair{"org.freedesktop.DBus.Error.Failed", "host is empty"}});
        auto ended = start_refresh(*runtime_, 2s);
        QVERIFY(daemon.calls().wait_for(1, kDeadline));
        // Stored during the pause; the second call carries it, so the login is read again for each
        // attempt.
        store_login("https://later.example.org", "tok-later");
        QCOMPARE(ended.wait_for(kDeadline + 2s), std::future_status::ready);
        const auto calls = daemon.calls().all();
        QCOMPARE(calls.size(), std::size_t{2});
        QCOMPARE(q(calls[0].host), QString());
        QCOMPARE(q(calls[0].token), QString());
        QCOMPARE(q(calls[1].host), QString("https://later.example.org"));
        QCOMPARE(q(calls[1].token), QString("tok-later"));
        // Only the first failure is logged; the second attempt succeeds.
        QCOMPARE(sink_->refresh_lines().size(), std::size_t{1});
    }

    void endOfTheProgramDuringThePauseEndsTheRefresh() {
        auto ended = start_refresh(*runtime_, 1h);
        QVERIFY(sink_->wait_for_refresh_lines(1));
        // The daemon is there now, but the program ends before the pause does.
        WireguardStandIn daemon(*system_bus_);
        // Drops the task while it sleeps in the 1h pause, before any second attempt.
        runtime_.reset();
        // The task was dropped, not finished.
        QVERIFY_THROWS_EXCEPTION(std::future_error, ended.get());
        QVERIFY(daemon.calls().all().empty());
        QCOMPARE(sink_->refresh_lines().size(), std::size_t{1});
    }

    void endOfTheProgramDuringAnAttemptLogsNothing() {
        WireguardStandIn daemon(*system_bus_);
        // The first call is never answered, so the attempt is still running when the runtime is
        // dropped.
        daemon.then({.hold = true});
        // A 0s pause, so waiting for the first call is all the delay there is.
        auto ended = start_refresh(*runtime_, 0s);
        QVERIFY(daemon.calls().wait_for(1, kDeadline));
        runtime_.reset();
        // An attempt cut off by the end of the program writes no failure line.
        QVERIFY(sink_->refresh_lines().empty());
        QCOMPARE(daemon.calls().all().size(), std::size_t{1});
    }
};

int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<WireguardRefreshTest, QCoreApplication>(argc, argv);
}
#include "wireguard_refresh_test.moc"
