// The desktop's client of the daemon, on a private system bus: its own connections, the two
// proxies against a scripted stand-in and the real objects, and signal streams that keep only the
// signals of the name's current owner.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "daemon.hpp"
#include "dbus/bus/async_call.hpp"
#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/bus/signal_stream.hpp"
#include "dbus/clients/pacman_proxy.hpp"
#include "dbus/clients/wireguard_proxy.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "dbus/service/pacman_service.hpp"
#include "dbus/service/wireguard_service.hpp"
#include "runtime/runtime.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/vtable_items.hpp"

namespace orvik::dbus {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;
using orvik::testing::Recorder;

// Every wait in these tests is bounded by this limit, so a call or stream that never finishes
// fails its test instead of hanging the whole suite.
constexpr auto kDeadline = 30s;
// The bus's own driver. FakeDaemon calls it for RequestName and GetId, and also exports an object
// at the same path on its own connection to send a NameOwnerChanged that the bus did not send.
constexpr const char* kDriver = "org.freedesktop.DBus";
constexpr const char* kDriverPath = "/org/freedesktop/DBus";
// RequestName flags and its answer for a new primary owner.
constexpr std::uint32_t kAllowReplacement = 1;
// The flags are bits and can be combined: kReplaceExisting | kDoNotQueue is 6. A caller that
// leaves out kDoNotQueue and loses or cannot get the name waits in the bus's queue for it instead.
constexpr std::uint32_t kReplaceExisting = 2;
constexpr std::uint32_t kDoNotQueue = 4;
constexpr std::uint32_t kPrimaryOwner = 1;

// A method call as the stand-in received it.
struct ReceivedCall {
    // Filled from the call's header; `sender` is the caller's unique name, which lets tests tell
    // which connection a call came on.
    std::string member;
    std::string sender;
    std::string signature;  // of the first argument, "" for an empty body
    // `host` and `token` are set only when the first argument has the signature "(ss)"; otherwise
    // they stay empty.
    std::string host;
    std::string token;
};

// peekType reports the first argument's type code and, for a struct, its inner signature. A struct
// of two strings gives 'r' and "ss", which becomes "(ss)". Any other type gives only its code, so
// an array argument gives just "a".
std::string first_signature(const sdbus::Message& message) {
    const auto [type, contents] = message.peekType();
    // A type code of '\0' means there is no argument to peek at.
    if (type == '\0') {
        return {};
    }
    // Only the struct case is rebuilt in full, because the one comparison made, in handle and in
    // UpdateWireguardSendsHostAndTokenAsOneStructure, is with "(ss)".
    return type == 'r' ? "(" + std::string(contents) + ")" : std::string(1, type);
}

// The reply signatures of the stand-in's methods; sd-bus lets an object reply with nothing else.
struct ReplyShapes {
    // The defaults are the bodies the proxies accept. RepliesAreReadWholeOrRefused passes other
    // signatures so that replies with a different body can be sent at all.
    std::string list = "a(sss)";  // GetAvailableUpdates
    std::string none;             // InstallUpdates and UpdateWireguard
};

// A client of the test bus in the daemon's place: it may own the daemon's name, answers the three
// methods as the test says (no updates, or nothing, unless told otherwise) and sends the package
// object's signals, to everyone or to one client.
class FakeDaemon {
public:
    using Answer = std::function<void(sdbus::MethodCall&)>;

    // The connection's event loop runs on its own thread, so handle and every Answer run there
    // while the test thread calls answer, hold and calls(); mutex_ guards what both threads touch.
    // forged_driver_ is used only by claim_name_to.
    explicit FakeDaemon(const PrivateBus& bus, const ReplyShapes& shapes = {})
        : connection_(bus.connect()),
          driver_(sdbus::createProxy(*connection_, sdbus::ServiceName{kDriver},
                                     sdbus::ObjectPath{kDriverPath})),
          forged_driver_(sdbus::createObject(*connection_, sdbus::ObjectPath{kDriverPath})),
          pacman_(sdbus::createObject(*connection_, sdbus::ObjectPath{kPacmanPath})),
          wireguard_(sdbus::createObject(*connection_, sdbus::ObjectPath{kWireguardPath})) {
        // All three methods share one handler. It takes the call by value, so hold can keep a copy
        // and reply after the handler has returned.
        const auto handler = [this](sdbus::MethodCall call) { handle(call); };
        pacman_
            ->addVTable(testing::method_item("GetAvailableUpdates", "", shapes.list, handler),
                        testing::method_item("InstallUpdates", "", shapes.none, handler))
            .forInterface(sdbus::InterfaceName{kPacmanInterface});
        // The single "(ss)" argument is the structure that handle unpacks into host and token.
        wireguard_->addVTable(testing::method_item("UpdateWireguard", "(ss)", shapes.none, handler))
            .forInterface(sdbus::InterfaceName{kWireguardInterface});
        connection_->enterEventLoopAsync();
    }

    // The destructor body runs before the members are destroyed, so the loop has stopped before
    // the objects, the driver proxy and the connection go away.
    ~FakeDaemon() { stop(); }

    FakeDaemon(const FakeDaemon&) = delete;
    FakeDaemon& operator=(const FakeDaemon&) = delete;

    // Stops answering; nothing more is read from the bus.
    void stop() { connection_->leaveEventLoop(); }

    // Used as the daemon's identity: it is the sender the client's streams must match, and the new
    // owner named in a forged claim.
    [[nodiscard]] std::string unique_name() const { return connection_->getUniqueName(); }

    // RequestName for the daemon's name; the bus's answer.
    std::uint32_t request_name(std::uint32_t flags) {
        // The bus answers RequestName with a single uint32. Results other than primary owner
        // (queued, exists, already owner) are returned unchanged so that tests can assert on them.
        auto call = driver_->createMethodCall(sdbus::InterfaceName{kDriver},
                                              sdbus::MethodName{"RequestName"});
        call << std::string(kOrvikServiceName) << flags;
        auto reply = driver_->callMethod(call);
        std::uint32_t answer = 0;
        reply >> answer;
        return answer;
    }

    // Releasing passes the name to the next connection in the bus's queue, if there is one, and
    // the bus announces this with NameOwnerChanged.
    void release_name() { connection_->releaseName(sdbus::ServiceName{kOrvikServiceName}); }

    // Returns once the bus has handled everything this client sent before.
    void sync() {
        // The bus handles one connection's messages in order, so the reply to this cheap driver
        // call cannot arrive before everything sent earlier has been routed. The returned id
        // itself is discarded.
        auto call =
            driver_->createMethodCall(sdbus::InterfaceName{kDriver}, sdbus::MethodName{"GetId"});
        [[maybe_unused]] auto reply = driver_->callMethod(call);
    }

    // A later answer replaces an earlier one for the same member. An empty Answer, such as
    // nullptr, makes handle fall back to reply_empty, because an empty std::function tests false.
    void answer(const std::string& member, Answer answer) {
        std::lock_guard lock(mutex_);
        answers_[member] = std::move(answer);
    }
    // Answers `member` with nothing for now; release_held() answers later.
    void hold(const std::string& member) {
        // Locking mutex_ here does not deadlock, because handle copies the answer out under the
        // lock and calls it only after releasing the lock. The call stays unanswered on the
        // caller's side until release_held.
        answer(member, [this](sdbus::MethodCall& call) {
            std::lock_guard lock(mutex_);
            held_.push_back(call);
        });
    }
    // The held calls are swapped out under the lock and replied to after it is released. Each call
    // is answered only once, and a call held while replies are being sent waits for the next
    // release.
    void release_held() {
        std::vector<sdbus::MethodCall> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (auto& call : held) {
            reply_empty(call);
        }
    }

    // Calls are added from the loop thread; tests wait on them with wait_for(n, kDeadline) or read
    // a snapshot with all().
    Recorder<ReceivedCall>& calls() { return calls_; }

    // The signal comes from the package object's path and interface. With no destination it goes
    // to every matching client; with one it goes only to that unique name. Tests use both kinds to
    // show that the client filters by sender, not by addressing.
    void emit(const std::string& member, const std::function<void(sdbus::Message&)>& fill,
              const std::string& destination = {}) {
        auto signal = pacman_->createSignal(sdbus::InterfaceName{kPacmanInterface},
                                            sdbus::SignalName{member});
        fill(signal);
        if (!destination.empty()) {
            signal.setDestination(destination);
        }
        pacman_->emitSignal(signal);
    }

    // The counts 1 and 2 are fixed; next_download compares only the file name.
    void download(const std::string& filename, const std::string& destination = {}) {
        emit(
            "Download", [&](sdbus::Message& m) { write(m, DownloadProgress{filename, 1, 2}); },
            destination);
    }

    // A NameOwnerChanged of the daemon's name as if the bus had sent it, to one client.
    void claim_name_to(const std::string& destination, const std::string& old_owner) {
        // The arguments are the name, the old owner and the new owner, which is this client. The
        // bus stamps this connection's unique name as the sender, not the driver's, so a client
        // that checks senders must ignore the signal.
        auto signal = forged_driver_->createSignal(sdbus::InterfaceName{kDriver},
                                                   sdbus::SignalName{"NameOwnerChanged"});
        signal << std::string(kOrvikServiceName) << old_owner << unique_name();
        signal.setDestination(destination);
        forged_driver_->emitSignal(signal);
    }

private:
    // The call is recorded after its answer has run, so a test that waits for n recorded calls
    // knows that any held ones are already in held_.
    void handle(sdbus::MethodCall& call) {
        ReceivedCall received{
            call.getMemberName(), call.getSender(), first_signature(call), {}, {}};
        if (received.signature == "(ss)") {
            sdbus::Struct<std::string, std::string> body;
            call >> body;
            received.host = std::get<0>(body);
            received.token = std::get<1>(body);
        }
        // operator[] inserts an empty Answer for a member nobody configured; that entry tests
        // false, and the call then gets reply_empty.
        Answer answer;
        {
            std::lock_guard lock(mutex_);
            answer = answers_[received.member];
        }
        // Recorded once answered (or held), so a test that saw the call can release it.
        try {
            if (answer) {
                // The answer runs outside the lock, because hold's answer locks mutex_ itself.
                answer(call);
            } else {
                reply_empty(call);
            }
        } catch (...) {
            calls_.add(std::move(received));
            throw;
        }
        calls_.add(std::move(received));
    }

    // No updates, or nothing for the methods that return nothing.
    static void reply_empty(sdbus::MethodCall& call) {
        // Only GetAvailableUpdates gets a body: an empty package list, which the proxy reads as no
        // updates. The other methods get an empty reply, matching the default `none` signature.
        auto reply = call.createReply();
        if (std::string_view(call.getMemberName()) == "GetAvailableUpdates") {
            write(reply, std::vector<UpdatablePackage>{});
        }
        reply.send();
    }

    // Members are destroyed in reverse order, so the recorded and held calls, the objects and the
    // driver proxy all go before the connection they belong to.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> driver_;
    std::unique_ptr<sdbus::IObject> forged_driver_;
    std::unique_ptr<sdbus::IObject> pacman_;
    std::unique_ptr<sdbus::IObject> wireguard_;
    std::mutex mutex_;
    // Keyed by member name alone. One map serves both objects because the three member names
    // differ.
    std::map<std::string, Answer> answers_;
    std::vector<sdbus::MethodCall> held_;
    Recorder<ReceivedCall> calls_;
};

// What a stream gave: the Download's file name, "end", or "error: <text>".
asio::awaitable<std::string> next_download(SignalStream& stream) {
    // next_signal gives an empty value once the stream has ended. A body that does not decode as a
    // download becomes an "error: " string, so each outcome compares as one string.
    auto signal = co_await next_signal(stream);
    if (!signal) {
        co_return "end";
    }
    auto progress = read_download_progress(*signal);
    if (!progress) {
        co_return "error: " + progress.error().text();
    }
    co_return progress->filename;
}

// An ended stream is turned into a failure here, so callers only have to check a Result.
asio::awaitable<Result<UpdateProgress>> next_update(SignalStream& stream) {
    auto signal = co_await next_signal(stream);
    if (!signal) {
        co_return fail("test", "the stream ended");
    }
    co_return read_update_progress(*signal);
}

// The match rules that the bus holds for `bus`'s connection, asked on that same connection, so
// that whatever it sent before has been handled.
asio::awaitable<std::vector<std::string>> match_rules(std::shared_ptr<BusConnection> bus) {
    // The Debug.Stats call returns a map from unique name to rule strings for every connection on
    // the bus. Asking on the measured connection itself orders the call after its earlier AddMatch
    // and RemoveMatch messages.
    auto driver =
        sdbus::createProxy(bus->get(), sdbus::ServiceName{kDriver}, sdbus::ObjectPath{kDriverPath});
    auto call = driver->createMethodCall(sdbus::InterfaceName{"org.freedesktop.DBus.Debug.Stats"},
                                         sdbus::MethodName{"GetAllMatchRules"});
    // A default-constructed stop_token has no stop state and can never be stopped; together with
    // kNoTimeout, only run's deadline bounds this call.
    std::stop_token never;
    auto reply = co_await call_method(*driver, call, kNoTimeout, std::move(never));
    if (!reply) {
        throw std::runtime_error(reply.error().text());
    }
    std::map<std::string, std::vector<std::string>> rules;
    *reply >> rules;
    // operator[] yields an empty list for a connection that holds no rules, rather than failing.
    co_return rules[bus->get().getUniqueName()];
}

class DbusClient : public ::testing::Test {
protected:
    // After this, open() and open_system_bus reach the private bus rather than the machine's
    // system bus.
    void SetUp() override { bus_.export_as_system_bus(); }

    // Runs `task` on the run time and returns its result, or fails the test at the deadline.
    template <class T>
    T run(asio::awaitable<T> task) {
        // The coroutine runs on the runtime's own threads while the test thread waits on the
        // future. get() rethrows anything the task threw, such as match_rules' runtime_error.
        auto future = asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
        if (future.wait_for(kDeadline) != std::future_status::ready) {
            throw std::runtime_error("the task did not finish in time");
        }
        return future.get();
    }

    // Returns without waiting, so the test can act, for example by ending the bus, while the
    // coroutine is still waiting; wait() then collects the result.
    std::future<std::string> start(asio::awaitable<std::string> task) {
        return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
    }

    // A timeout is returned as the text "timed out" instead of throwing, so EXPECT_EQ reports it
    // next to the expected value.
    static std::string wait(std::future<std::string>& result) {
        if (result.wait_for(kDeadline) != std::future_status::ready) {
            return "timed out";
        }
        return result.get();
    }

    // Every call opens a new connection (EveryOpeningIsANewConnectionToTheExportedSystemBus checks
    // this). An error becomes an exception carrying its debug text, which fails the test.
    static std::shared_ptr<BusConnection> open() {
        auto bus = open_system_bus();
        if (!bus) {
            throw std::runtime_error(bus.error().debug());
        }
        return *bus;
    }

    // Unwraps a Result or throws its debug text, moving the value out.
    template <class T>
    static T value(Result<T> result) {
        if (!result) {
            throw std::runtime_error(result.error().debug());
        }
        return std::move(*result);
    }

    // runtime_ is declared after bus_, so it is destroyed first, and its coroutines are gone
    // before the bus is.
    PrivateBus bus_{PrivateBus::Kind::system};
    Runtime runtime_{{.workers = 2, .blocking_threads = 2}};
};

// The call's recorded sender equals the first connection's unique name, which shows that a proxy
// calls over the connection it was created with.
TEST_F(DbusClient, EveryOpeningIsANewConnectionToTheExportedSystemBus) {
    FakeDaemon daemon(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    const auto first = open();
    const auto second = open();
    EXPECT_NE(first->get().getUniqueName(), second->get().getUniqueName());

    auto proxy = value(PacmanProxy::create(first));
    const auto installed = run(proxy.install_updates());
    EXPECT_TRUE(installed) << installed.error().debug();
    ASSERT_EQ(daemon.calls().all().size(), 1u);
    EXPECT_EQ(daemon.calls().all()[0].sender, first->get().getUniqueName());
}

TEST_F(DbusClient, OpeningFailsWhenTheSystemBusCannotBeUsed) {
    const struct {
        std::string address;
        std::string text;
    } cases[] = {
        {"unix:path=/nonexistent/orvik/bus", "No such file or directory"},
        {"no address at all", "no address at all"},
    };
    for (const auto& c : cases) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
        const auto bus = open_system_bus();
        ASSERT_FALSE(bus) << c.address;
        EXPECT_NE(bus.error().text().find(c.text), std::string::npos) << bus.error().text();
    }
}

// The second signal's body is a download, of signature (sxx). It must be refused with a message
// naming both signatures, rather than being read as an update or ending the stream.
TEST_F(DbusClient, UpdateSignalsDecodeOnlyFromOneSittStructure) {
    FakeDaemon daemon(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    const auto bus = open();
    const auto proxy = value(PacmanProxy::create(bus));
    auto updates = value(proxy.update_signals());

    const UpdateProgress progress{"linux", 42, 7, 3};
    daemon.emit("Update", [&](sdbus::Message& m) { write(m, progress); });
    daemon.emit("Update", [&](sdbus::Message& m) { write(m, DownloadProgress{"core.db", 1, 2}); });

    // Signals from one sender arrive in the order they were sent, so the first read returns the
    // valid update.
    EXPECT_EQ(run(next_update(updates)), progress);
    const auto refused = run(next_update(updates));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("\"(sxx)\" where \"(sitt)\" was expected"),
              std::string::npos)
        << refused.error().text();
}

TEST_F(DbusClient, SignalsOfAnyoneButTheNamesOwnerAreNotDelivered) {
    FakeDaemon daemon(bus_);
    FakeDaemon intruder(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    const auto bus = open();
    const auto client = bus->get().getUniqueName();
    const auto proxy = value(PacmanProxy::create(bus));
    auto downloads = value(proxy.download_signals());

    // The intruder never owns the name, so none of its three downloads may pass: not the broadcast
    // one, not the ones addressed to the client, and not the one sent after the forged claim.
    intruder.download("broadcast");
    intruder.download("addressed", client);
    // Not even a NameOwnerChanged that the bus did not send makes the intruder the owner.
    intruder.claim_name_to(client, daemon.unique_name());
    intruder.download("after a forged claim", client);
    intruder.sync();  // everything above has reached the client's connection before the next
    daemon.download("owner");
    daemon.download("owner, addressed", client);

    // Had any of the intruder's signals passed, it would have arrived before the daemon's and been
    // read here first.
    EXPECT_EQ(run(next_download(downloads)), "owner");
    EXPECT_EQ(run(next_download(downloads)), "owner, addressed");
}

TEST_F(DbusClient, StreamsFollowTheOwnerOfTheName) {
    FakeDaemon first(bus_);
    FakeDaemon second(bus_);
    const auto bus = open();
    const auto client = bus->get().getUniqueName();
    const auto proxy = value(PacmanProxy::create(bus));
    // Nobody owns the name yet.
    auto downloads = value(proxy.download_signals());

    // Asked with kAllowReplacement but without kDoNotQueue, the first client can lose the name to
    // second and wait in the queue for it to come back.
    ASSERT_EQ(first.request_name(kAllowReplacement), kPrimaryOwner);
    first.download("first owner");
    // 2 | 4 is 6. second takes the name because first allowed replacement; kDoNotQueue would
    // matter only if taking it failed.
    ASSERT_EQ(second.request_name(kReplaceExisting | kDoNotQueue), kPrimaryOwner);
    first.download("replaced");
    first.download("replaced, addressed", client);
    // The sync makes the replaced owner's signals reach the client before second's, so the stream
    // must drop them by owner, not by arrival order.
    first.sync();
    second.download("second owner");
    // The first one waited in the queue and owns the name again.
    second.release_name();
    second.download("gone", client);
    second.sync();
    first.download("first owner again");

    // The stream was subscribed before anyone owned the name, and it still keeps exactly the
    // signals of whoever owned the name when they were sent.
    for (const char* expected : {"first owner", "second owner", "first owner again"}) {
        EXPECT_EQ(run(next_download(downloads)), expected);
    }
}

// A proxy adds no match rules. A stream adds two: one for its own signal, restricted to the
// service name as sender, and one for the driver's NameOwnerChanged about that name. Both go when
// the stream and proxy leave the scope.
TEST_F(DbusClient, AStreamHoldsMatchRulesOnlyWhileItExists) {
    const auto bus = open();
    const auto before = run(match_rules(bus));
    {
        const auto proxy = value(PacmanProxy::create(bus));
        EXPECT_EQ(run(match_rules(bus)), before);  // building a proxy sends nothing
        auto finished = value(proxy.finished_signals());
        auto rules = run(match_rules(bus));
        // Compared with `before` rather than an absolute count, so rules the connection already
        // held do not matter.
        ASSERT_EQ(rules.size(), before.size() + 2) << ::testing::PrintToString(rules);
        // True when any one rule contains every part as a substring, in any order.
        const auto has_rule = [&](std::initializer_list<std::string> parts) {
            return std::ranges::any_of(rules, [&](const std::string& rule) {
                return std::ranges::all_of(
                    parts, [&](const auto& part) { return rule.find(part) != std::string::npos; });
            });
        };
        EXPECT_TRUE(has_rule({"type='signal'", "sender='cloud.kelvane.orvik.OrvikKit'",
                              "path='/cloud/kelvane/orvik/Pacman'",
                              "interface='cloud.kelvane.orvik.Pacman'", "member='Finished'"}))
            << ::testing::PrintToString(rules);
        EXPECT_TRUE(has_rule({"sender='org.freedesktop.DBus'", "member='NameOwnerChanged'",
                              "arg0='cloud.kelvane.orvik.OrvikKit'"}))
            << ::testing::PrintToString(rules);
    }
    EXPECT_EQ(run(match_rules(bus)), before);
}

TEST_F(DbusClient, NamesThatWouldChangeAMatchRuleAreRefused) {
    const auto bus = open();
    const SignalMatch good{kOrvikServiceName, kPacmanPath, kPacmanInterface, "Download"};
    const auto with = [&](auto change) {
        SignalMatch match = good;
        change(match);
        return match;
    };
    // Each entry changes a single field of `good`. A quote or comma would close the value and
    // start a key of its own; a unique name as sender, a relative path and a hyphen in an
    // interface name are refused like them.
    const SignalMatch bad[] = {
        with([](SignalMatch& m) { m.sender = "cloud.kelvane.orvik.OrvikKit',member='Log"; }),
        with([](SignalMatch& m) { m.sender = ":1.1"; }),
        with([](SignalMatch& m) { m.path = "/cloud/kelvane/'orvik"; }),
        with([](SignalMatch& m) { m.path = "relative/path"; }),
        with([](SignalMatch& m) { m.interface = "cloud.kelvane.orvik.Pac-man"; }),
        with([](SignalMatch& m) { m.member = "Download',eavesdrop='true"; }),
    };
    for (const auto& match : bad) {
        EXPECT_FALSE(SignalStream::subscribe(bus, match))
            << match.sender << " " << match.path << " " << match.interface << " " << match.member;
    }
    // The same connection accepts the unchanged match, so each refusal above came from the one
    // field that was changed.
    EXPECT_TRUE(SignalStream::subscribe(bus, good));
}

TEST_F(DbusClient, StreamsEndWhenTheirConnectionIsNoLongerServed) {
    enum class End { bus_gone, loop_stopped, shutdown };
    const struct {
        const char* what;
        End end;
    } cases[] = {{"the bus goes away", End::bus_gone},
                 {"the loop is stopped", End::loop_stopped},
                 {"the run time shuts down", End::shutdown}};
    for (const auto& c : cases) {
        // Each case gets a bus of its own, so bus_gone can destroy it without touching the
        // fixture's bus.
        auto other = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
        FakeDaemon daemon(*other);
        ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
        daemon.hold("InstallUpdates");
        auto bus = std::make_shared<BusConnection>(value(bus_connection(other->address())));
        bus->start();
        std::stop_source shutdown;
        // The stop source is given to the proxy; the shutdown case, and the loop_stopped case at
        // its end, end things through it.
        auto proxy = value(PacmanProxy::create(bus, shutdown.get_token()));
        auto downloads = value(proxy.download_signals());
        auto failures = value(proxy.failure_signals());
        daemon.download("before");
        // Reading "before" shows that the stream was delivering before its connection stopped
        // being served.
        EXPECT_EQ(run(next_download(downloads)), "before") << c.what;

        auto pending =
            asio::co_spawn(runtime_.executor(), proxy.install_updates(), asio::use_future);
        // The held InstallUpdates has reached the daemon, so the call is really pending when the
        // connection's service ends.
        ASSERT_TRUE(daemon.calls().wait_for(1, kDeadline)) << c.what;
        auto waiting = start(next_download(downloads));
        switch (c.end) {
            case End::bus_gone:
                daemon.stop();
                other.reset();
                break;
            case End::loop_stopped:
                bus->stop();
                break;
            case End::shutdown:
                shutdown.request_stop();
                break;
        }
        EXPECT_EQ(wait(waiting), "end") << c.what;
        EXPECT_EQ(run(next_download(failures)), "end") << c.what;
        // With a shutdown, only the empty result from next_signal is required, not ended().
        EXPECT_TRUE(downloads.ended() || c.end == End::shutdown) << c.what;
        if (c.end != End::loop_stopped) {
            // A call still waiting fails; a stopped loop leaves it to the stop token.
            ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready) << c.what;
            EXPECT_FALSE(pending.get()) << c.what;
        } else {
            // With the loop stopped, only the stop request lets the pending call finish, so only
            // its readiness is checked, not its result.
            shutdown.request_stop();
            ASSERT_EQ(pending.wait_for(kDeadline), std::future_status::ready) << c.what;
        }
    }
}

TEST_F(DbusClient, ClosingOneConnectionLeavesTheOtherWorking) {
    FakeDaemon daemon(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    // Holding the list call keeps both calls pending at once, and their different senders show
    // that each went out on its own connection.
    daemon.hold("GetAvailableUpdates");
    auto first = open();
    const auto second = open();
    auto first_proxy = std::make_unique<PacmanProxy>(value(PacmanProxy::create(first)));
    auto second_proxy = value(PacmanProxy::create(second));
    auto first_downloads = std::make_unique<SignalStream>(value(first_proxy->download_signals()));
    auto second_downloads = value(second_proxy.download_signals());

    // Both calls wait in the daemon at the same time, each on its own connection.
    auto first_list =
        asio::co_spawn(runtime_.executor(), first_proxy->get_available_updates(), asio::use_future);
    auto second_list =
        asio::co_spawn(runtime_.executor(), second_proxy.get_available_updates(), asio::use_future);
    ASSERT_TRUE(daemon.calls().wait_for(2, kDeadline));
    EXPECT_NE(daemon.calls().all()[0].sender, daemon.calls().all()[1].sender);
    daemon.release_held();
    // release_held answered both with an empty list, and each proxy reads that on its own
    // connection.
    for (auto* list : {&first_list, &second_list}) {
        ASSERT_EQ(list->wait_for(kDeadline), std::future_status::ready);
        const auto packages = list->get();
        ASSERT_TRUE(packages) << packages.error().debug();
        EXPECT_TRUE(packages->empty());
    }

    daemon.download("both");
    auto first_next = start(next_download(*first_downloads));
    auto second_next = start(next_download(second_downloads));
    EXPECT_EQ(wait(first_next), "both");
    EXPECT_EQ(wait(second_next), "both");

    // Letting go of the first task's stream, proxy and connection closes that connection.
    const std::weak_ptr<BusConnection> first_connection = first;
    first_downloads.reset();
    first_proxy.reset();
    first.reset();
    EXPECT_TRUE(first_connection.expired());

    // Clearing the hold lets the next list call get reply_empty at once.
    daemon.answer("GetAvailableUpdates", nullptr);
    daemon.download("second only");
    EXPECT_EQ(run(next_download(second_downloads)), "second only");
    EXPECT_TRUE(run(second_proxy.get_available_updates()));
}

TEST_F(DbusClient, ProxiesNeedNoDaemonUntilTheFirstCall) {
    const auto bus = open();
    auto pacman = PacmanProxy::create(bus);
    auto wireguard = WireguardProxy::create(bus);
    ASSERT_TRUE(pacman);
    ASSERT_TRUE(wireguard);
    // Subscribing to signals also works with no owner of the name.
    EXPECT_TRUE(pacman->update_signals());

    // With nobody owning the name, the bus itself answers each call with this error, and the text
    // starts with the error name followed by ": ".
    const std::string unknown = "org.freedesktop.DBus.Error.ServiceUnknown: ";
    const auto listed = run(pacman.value().get_available_updates());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().text().starts_with(unknown)) << listed.error().text();
    const auto updated = run(wireguard.value().update_wireguard({"https://example.org", "t"}));
    ASSERT_FALSE(updated);
    EXPECT_TRUE(updated.error().text().starts_with(unknown)) << updated.error().text();
}

TEST_F(DbusClient, ErrorRepliesCarryTheirNameAndMessage) {
    FakeDaemon daemon(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    const auto bus = open();
    auto pacman = value(PacmanProxy::create(bus));
    auto wireguard = value(WireguardProxy::create(bus));
    // The lambda captures `member`, a pointer to a string literal, by value, so each answer names
    // its own method in the error message.
    for (const char* member : {"GetAvailableUpdates", "InstallUpdates", "UpdateWireguard"}) {
        daemon.answer(member, [member](sdbus::MethodCall&) {
            throw sdbus::Error(sdbus::Error::Name{"org.freedesktop.DBus.Error.Failed"},
                               std::string("Failed in ") + member);
        });
    }
    const auto listed = run(pacman.get_available_updates());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().text(),
              "org.freedesktop.DBus.Error.Failed: Failed in GetAvailableUpdates");
    const auto installed = run(pacman.install_updates());
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().text(),
              "org.freedesktop.DBus.Error.Failed: Failed in InstallUpdates");
    const auto updated = run(wireguard.update_wireguard({"https://example.org", "t"}));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(),
              "org.freedesktop.DBus.Error.Failed: Failed in UpdateWireguard");
}

TEST_F(DbusClient, UpdateWireguardSendsHostAndTokenAsOneStructure) {
    FakeDaemon daemon(bus_);
    ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
    const auto bus = open();
    auto proxy = value(WireguardProxy::create(bus));
    // The host and token must travel as one struct argument, which handle records as the signature
    // "(ss)" and unpacks.
    const auto updated = run(proxy.update_wireguard({"https://orvik.example", "the token"}));
    ASSERT_TRUE(updated) << updated.error().debug();
    const auto calls = daemon.calls().all();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].member, "UpdateWireguard");
    EXPECT_EQ(calls[0].signature, "(ss)");
    EXPECT_EQ(calls[0].host, "https://orvik.example");
    EXPECT_EQ(calls[0].token, "the token");
}

TEST_F(DbusClient, RepliesAreReadWholeOrRefused) {
    const auto bus = open();
    auto pacman = value(PacmanProxy::create(bus));
    auto wireguard = value(WireguardProxy::create(bus));
    {
        FakeDaemon daemon(bus_);
        ASSERT_EQ(daemon.request_name(kDoNotQueue), kPrimaryOwner);
        // An epoch in the version and an empty description must come back unchanged.
        const std::vector<UpdatablePackage> packages{{"foo", "1:2.0-1", "Foo"}, {"bar", "3-1", ""}};
        daemon.answer("GetAvailableUpdates", [&](sdbus::MethodCall& call) {
            auto reply = call.createReply();
            write(reply, packages);
            reply.send();
        });
        const auto listed = run(pacman.get_available_updates());
        ASSERT_TRUE(listed) << listed.error().debug();
        EXPECT_EQ(*listed, packages);
        // odd asks for the name with kDoNotQueue, so the name must already be free by then; it is
        // released explicitly rather than left to the connection closing.
        daemon.release_name();
    }

    // These shapes let odd send a list with four fields and a string where no body is expected,
    // replies the proxies must refuse.
    FakeDaemon odd(bus_, {.list = "a(ssss)", .none = "s"});
    ASSERT_EQ(odd.request_name(kDoNotQueue), kPrimaryOwner);
    odd.answer("GetAvailableUpdates", [](sdbus::MethodCall& call) {
        auto reply = call.createReply();
        reply << std::vector<sdbus::Struct<std::string, std::string, std::string, std::string>>{
            {"foo", "1-1", "Foo", "extra"}};
        reply.send();
    });
    const auto four_fields = run(pacman.get_available_updates());
    ASSERT_FALSE(four_fields);
    EXPECT_NE(four_fields.error().text().find("\"a(sss)\" was expected"), std::string::npos)
        << four_fields.error().text();

    const auto with_body = [](sdbus::MethodCall& call) {
        auto reply = call.createReply();
        reply << std::string("unexpected");
        reply.send();
    };
    odd.answer("InstallUpdates", with_body);
    odd.answer("UpdateWireguard", with_body);
    // Both calls run before the loop starts, and each must fail with the same InvalidSignature
    // text.
    for (const auto& refused :
         {run(pacman.install_updates()), run(wireguard.update_wireguard({"h", "t"}))}) {
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(),
                  "org.freedesktop.DBus.Error.InvalidSignature: the reply has a body where none "
                  "was expected");
    }
}

TEST_F(DbusClient, TheDaemonsOwnObjectsAnswerTheProxies) {
    const fs::path scratch =
        fs::path(::testing::TempDir()) / ("orvik-dbus-client-" + std::to_string(::getpid()));
    // Clears anything left at this path, which depends on the process id, so that
    // create_directories starts from an empty tree.
    fs::remove_all(scratch);
    fs::create_directories(scratch / "wireguard");
    orvikd::ServicePaths paths;
    paths.wireguard = {scratch / "wireguard", scratch / "dbus-machine-id", scratch / "machine-id"};
    paths.alpm.root = scratch / "root";
    paths.alpm.db_path = scratch / "db";
    paths.alpm.cache_dir = scratch / "cache";
    paths.alpm.config_file = scratch / "pacman.conf";
    paths.alpm.lock_file = scratch / "db.lck";
    paths.alpm.proc_dir = scratch / "proc";
    for (const auto& dir :
         {paths.alpm.root, paths.alpm.db_path, paths.alpm.cache_dir, paths.alpm.proc_dir}) {
        fs::create_directories(dir);
    }
    // The configuration is written so that reading it fails, and listing updates must report that
    // read error with the file's path.
    std::ofstream(paths.alpm.config_file) << "[options]\n[core\n";
    // The service asks polkit before it acts, so an answering polkit on the bus lets each call
    // reach the operation itself, whose failures the test then reads.
    PolkitStandIn polkit(bus_.address());
    auto service = value(orvikd::BusService::start(runtime_, bus_.address(), paths));

    const auto bus = open();
    auto pacman = value(PacmanProxy::create(bus));
    auto wireguard = value(WireguardProxy::create(bus));
    auto failures = value(pacman.failure_signals());

    const auto listed = run(pacman.get_available_updates());
    ASSERT_FALSE(listed);
    EXPECT_TRUE(
        listed.error().text().starts_with("org.freedesktop.DBus.Error.Failed: couldn't "
                                          "read " +
                                          paths.alpm.config_file.string()))
        << listed.error().text();

    // The install call itself succeeds; its failure is reported afterwards as a signal on the
    // failure stream.
    const auto installed = run(pacman.install_updates());
    EXPECT_TRUE(installed) << installed.error().debug();
    auto failure = run(next_signal(failures));
    EXPECT_TRUE(failure.has_value());
    failure.reset();

    // No machine-id files were created, so the WireGuard update fails reading etc_machine_id with
    // the system's "No such file or directory".
    const auto updated = run(wireguard.update_wireguard({"https://orvik.example", "t"}));
    ASSERT_FALSE(updated);
    EXPECT_EQ(updated.error().text(), "org.freedesktop.DBus.Error.Failed: couldn't read " +
                                          paths.wireguard.etc_machine_id.string() +
                                          ": No such file or directory");
    fs::remove_all(scratch);
}

}  // namespace
}  // namespace orvik::dbus
