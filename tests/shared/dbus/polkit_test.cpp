// Asking polkit: a check that polkit never answers ends at its time limit; checks wait for their
// turn, callers take turns, one user holds only so many places, one caller's line and one user's
// waiting checks are bounded, and each place goes back to the user it was taken for; a stopping
// daemon refuses the checks still waiting at once. The bus tells a caller's user.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dbus/bus/bus_connection.hpp"
#include "dbus/bus/connection.hpp"
#include "dbus/clients/bus_driver.hpp"
#include "dbus/service/authorizer.hpp"
#include "runtime/runtime.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/recorder.hpp"
#include "support/vtable_items.hpp"

namespace orvik::dbus {
namespace {

using namespace std::chrono_literals;
using testing::PolkitStandIn;
using testing::PrivateBus;

// Owns polkit's name and takes every check without answering, like a polkit whose replies the
// bus dropped.
class SilentPolkit {
public:
    explicit SilentPolkit(const std::string& address)
        : connection_(sdbus::createSessionBusConnectionWithAddress(address)),
          object_(
              sdbus::createObject(*connection_, sdbus::ObjectPath{PolkitStandIn::kObjectPath})) {
        object_
            ->addVTable(testing::method_item(
                "CheckAuthorization", "(sa{sv})sa{ss}us", "(bba{ss})",
                [this](sdbus::MethodCall call) { held_.add(std::move(call)); }))
            .forInterface(sdbus::InterfaceName{PolkitStandIn::kInterface});
        connection_->requestName(sdbus::ServiceName{PolkitStandIn::kBusName});
        connection_->enterEventLoopAsync();
    }
    ~SilentPolkit() { connection_->leaveEventLoop(); }

    SilentPolkit(const SilentPolkit&) = delete;
    SilentPolkit& operator=(const SilentPolkit&) = delete;

    bool wait_for_check() const { return held_.wait_for(1, 20s); }

private:
    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IObject> object_;
    // Released first: a message must not outlive its connection.
    testing::Recorder<sdbus::MethodCall> held_;
};

TEST(Polkit, ACheckThatPolkitNeverAnswersFailsAtItsTimeLimit) {
    PrivateBus bus(PrivateBus::Kind::system);
    SilentPolkit polkit(bus.address());
    Runtime runtime({.workers = 2, .blocking_threads = 2});
    auto connection = bus_connection(bus.address());
    if (!connection) {
        throw std::runtime_error(connection.error().debug());
    }
    BusConnection daemon_bus(std::move(*connection));
    daemon_bus.start();

    const auto started = std::chrono::steady_clock::now();
    const auto checked = runtime.block_on(check_authorization(
        daemon_bus, ":1.1", "cloud.kelvane.orvik.list-updates", runtime.stop_token(), 300ms));
    const auto waited = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(polkit.wait_for_check());
    ASSERT_FALSE(checked);
    EXPECT_TRUE(checked.error().text().starts_with("could not ask polkit for authorization: "))
        << checked.error().text();
    EXPECT_GE(waited, 300ms);
    EXPECT_LT(waited, 20s);
}

// A connection like the daemon's, served on its own loop.
std::shared_ptr<BusConnection> served_connection(const PrivateBus& bus) {
    auto connection = bus_connection(bus.address());
    if (!connection) {
        throw std::runtime_error(connection.error().debug());
    }
    auto served = std::make_shared<BusConnection>(std::move(*connection));
    served->start();
    return served;
}

// Takes a place for the caller's call and checks it; records "<bus name> yes", or
// "<bus name> <error kind>|<error text>".
asio::awaitable<void> check_and_record(Authorizer& authorizer, Caller caller,
                                       testing::Recorder<std::string>& answers) {
    const std::string name = caller.bus_name;
    auto ticket = authorizer.admit(caller);
    const auto checked =
        ticket ? co_await authorizer.check(std::move(*ticket), "cloud.kelvane.orvik.list-updates")
               : Result<void>(fail(std::move(ticket.error())));
    answers.add(name +
                (checked ? " yes" : " " + checked.error().kind() + "|" + checked.error().text()));
}

// Starts one check per caller, in this order. With a single worker nothing else runs until all
// are started, so they come to the authorizer in this order too.
asio::awaitable<void> start_checks(Runtime& runtime, Authorizer& authorizer,
                                   std::vector<Caller> callers,
                                   testing::Recorder<std::string>& answers) {
    for (auto& caller : callers) {
        runtime.spawn(check_and_record(authorizer, std::move(caller), answers));
    }
    co_return;
}

// polkit's stand-in on a private bus, and an authorizer that start() puts on connections of its
// own, with a single worker.
class AuthorizerTest : public ::testing::Test {
protected:
    void start(Authorizer::Options options) {
        authorizer_.emplace(runtime_, served_connection(bus_), served_connection(bus_),
                            std::move(options));
    }

    // Starts one check per caller, in this order.
    void check(std::vector<Caller> callers) {
        runtime_.block_on(start_checks(runtime_, *authorizer_, std::move(callers), answers_));
    }

    PrivateBus bus_{PrivateBus::Kind::system};
    PolkitStandIn polkit_{bus_.address()};
    Runtime runtime_{{.workers = 1, .blocking_threads = 1}};
    std::optional<Authorizer> authorizer_;
    testing::Recorder<std::string> answers_;
};

std::vector<std::string> bus_names(const std::vector<PolkitStandIn::Check>& checks) {
    std::vector<std::string> names;
    for (const auto& check : checks) {
        names.push_back(check.bus_name);
    }
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> texts) {
    std::ranges::sort(texts);
    return texts;
}

TEST_F(AuthorizerTest, AFloodingCallerDelaysAnotherCallersCheckByOneTurnAtMost) {
    polkit_.hold();
    start({.max_pending = 2});

    // Six checks of one caller, then one of another, both of one user.
    std::vector<Caller> callers(6, Caller{.bus_name = ":1.flood", .uid = 1000});
    callers.push_back({.bus_name = ":1.other", .uid = 1000});
    check(callers);
    ASSERT_TRUE(polkit_.wait_for_received(2, 20s));
    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(callers.size(), 20s));

    // Two went out at once; of the rest, the callers took turns: the flood's line was first.
    EXPECT_EQ(bus_names(polkit_.received()),
              (std::vector<std::string>{":1.flood", ":1.flood", ":1.flood", ":1.other", ":1.flood",
                                        ":1.flood", ":1.flood"}));
    EXPECT_EQ(polkit_.max_held(), 2u);
    // Each check was answered, once.
    std::vector<std::string> expected(6, ":1.flood yes");
    expected.emplace_back(":1.other yes");
    EXPECT_EQ(sorted(answers_.all()), expected);
}

TEST_F(AuthorizerTest, AUserWhoseChecksPolkitHoldsLeavesTheOtherPlacesToOtherUsers) {
    // polkit waits for user 1000's authentication agent, which does not answer, on both of the
    // user's connections.
    polkit_.hold(
        [](const PolkitStandIn::Check& check) { return check.bus_name.starts_with(":1.a"); });
    start({.max_pending = 4, .max_pending_per_user = 2, .max_waiting_per_caller = 2});

    // Five checks from one connection of user 1000, one from another, then one of user 1001.
    std::vector<Caller> callers(5, Caller{.bus_name = ":1.a1", .uid = 1000});
    callers.push_back({.bus_name = ":1.a2", .uid = 1000});
    callers.push_back({.bus_name = ":1.b", .uid = 1001});
    check(callers);

    // Two of user 1000's checks are out and two wait in :1.a1's line, which is full: the fifth
    // is refused at once. :1.a2 waits for a place of its user. User 1001's check goes out on a
    // free place and is answered while user 1000's are held.
    ASSERT_TRUE(answers_.wait_for(2, 20s));
    EXPECT_EQ(sorted(answers_.all()),
              (std::vector<std::string>{
                  std::string(":1.a1 ") + kCheckLineFull +
                      "|too many calls of this caller are waiting for authorization (at most 2)",
                  ":1.b yes"}));
    EXPECT_EQ(bus_names(polkit_.checks()), std::vector<std::string>{":1.b"});
    EXPECT_EQ(polkit_.max_held(), 2u);

    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(callers.size(), 20s));
    // As places of user 1000 came free, its two connections took turns.
    EXPECT_EQ(bus_names(polkit_.received()),
              (std::vector<std::string>{":1.a1", ":1.a1", ":1.b", ":1.a1", ":1.a2", ":1.a1"}));
    EXPECT_EQ(polkit_.max_held(), 2u);
    const auto answered = sorted(answers_.all());
    EXPECT_EQ(std::ranges::count(answered, ":1.a1 yes"), 4);
    EXPECT_EQ(std::ranges::count(answered, ":1.a2 yes"), 1);
    EXPECT_EQ(answered.size(), callers.size());
}

TEST_F(AuthorizerTest, ANameSeenAsAUserAndThenAsUnknownGivesEachPlaceBackToWhomItWasCharged) {
    polkit_.hold();
    start({.max_pending = 1, .max_pending_per_user = 1});

    // A caller's first calls are seen as its user; those that come after it left, as unknown.
    std::vector<Caller> callers(2, Caller{.bus_name = ":1.x", .uid = 1000});
    callers.resize(4, Caller{.bus_name = ":1.x", .uid = kUnknownUser});
    check(callers);
    ASSERT_TRUE(polkit_.wait_for_received(1, 20s));
    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(callers.size(), 20s));
    EXPECT_EQ(answers_.all(), std::vector<std::string>(callers.size(), ":1.x yes"));

    // Both users have all their places back: a check of each goes out at once.
    polkit_.hold();
    check({{.bus_name = ":1.y", .uid = 1000}});
    ASSERT_TRUE(polkit_.wait_for_received(callers.size() + 1, 20s));
    polkit_.release();
    check({{.bus_name = ":1.z", .uid = kUnknownUser}});
    ASSERT_TRUE(answers_.wait_for(callers.size() + 2, 20s));
    EXPECT_EQ(bus_names(polkit_.received()),
              (std::vector<std::string>{":1.x", ":1.x", ":1.x", ":1.x", ":1.y", ":1.z"}));
}

TEST_F(AuthorizerTest, AUsersCallersShareTheUsersWaitingPlacesAndGetThemBack) {
    polkit_.hold();
    start({.max_pending = 1,
           .max_pending_per_user = 1,
           .max_waiting_per_caller = 2,
           .max_waiting_per_user = 3});
    const std::string user_full = std::string(kCheckLineFull) +
                                  "|too many calls of this user are waiting for authorization "
                                  "(at most 3)";

    // User 1000: one check out, two waiting from :1.a and one from :1.b; :1.b's second is one
    // too many for the user, though its own line has room. Other users wait on places of their
    // own, the unknown user among them.
    std::vector<Caller> callers(3, Caller{.bus_name = ":1.a", .uid = 1000});
    callers.resize(5, Caller{.bus_name = ":1.b", .uid = 1000});
    callers.push_back({.bus_name = ":1.c", .uid = 1001});
    callers.push_back({.bus_name = ":1.a", .uid = kUnknownUser});
    check(callers);
    ASSERT_TRUE(answers_.wait_for(1, 20s));
    EXPECT_EQ(answers_.all(), std::vector<std::string>{":1.b " + user_full});

    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(callers.size(), 20s));
    EXPECT_EQ(polkit_.received().size(), callers.size() - 1);

    // Once they are through, the user has all three waiting places again, and no more.
    polkit_.hold();
    std::vector<Caller> more(3, Caller{.bus_name = ":1.d", .uid = 1000});
    more.resize(5, Caller{.bus_name = ":1.e", .uid = 1000});
    check(more);
    ASSERT_TRUE(answers_.wait_for(callers.size() + 1, 20s));
    EXPECT_EQ(answers_.all().back(), ":1.e " + user_full);
    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(callers.size() + more.size(), 20s));
    const auto answered = answers_.all();
    EXPECT_EQ(std::ranges::count(answered, ":1.d yes"), 3);
    EXPECT_EQ(std::ranges::count(answered, ":1.e yes"), 1);
}

TEST_F(AuthorizerTest, WhenTheDaemonStopsTheWaitingChecksAreRefusedAtOnceAndNoAllowedCheckGoesOn) {
    polkit_.hold();
    std::stop_source stopping;
    start({.max_pending = 2, .stopping = stopping.get_token()});

    std::vector<Caller> callers(3, Caller{.bus_name = ":1.a", .uid = 1000});
    callers.resize(5, Caller{.bus_name = ":1.b", .uid = 1001});
    check(callers);
    ASSERT_TRUE(polkit_.wait_for_received(2, 20s));

    const std::string refused = std::string(kCheckDaemonStopping) + "|orvikd is shutting down";
    stopping.request_stop();
    // The three waiting checks are refused while polkit still holds the two that are out.
    ASSERT_TRUE(answers_.wait_for(3, 20s));
    EXPECT_EQ(sorted(answers_.all()),
              (std::vector<std::string>{":1.a " + refused, ":1.b " + refused, ":1.b " + refused}));
    // So is a check that comes now.
    check({{.bus_name = ":1.c", .uid = 1002}});
    ASSERT_TRUE(answers_.wait_for(4, 20s));
    EXPECT_EQ(answers_.all().back(), ":1.c " + refused);

    // polkit allows the two that were out, too late for them.
    polkit_.release();
    ASSERT_TRUE(answers_.wait_for(6, 20s));
    EXPECT_EQ(sorted(answers_.all()),
              (std::vector<std::string>{":1.a " + refused, ":1.a " + refused, ":1.a " + refused,
                                        ":1.b " + refused, ":1.b " + refused, ":1.c " + refused}));
    EXPECT_TRUE(polkit_.wait_for_checks(2, 20s));
    EXPECT_EQ(polkit_.checks().size(), 2u);
    EXPECT_EQ(polkit_.received().size(), 2u);
}

TEST(BusDriver, TellsTheUserThatMadeAConnection) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the connections are made as other users";
    }
    PrivateBus bus(PrivateBus::Kind::system);
    const auto daemon_bus = served_connection(bus);
    for (const uid_t uid : {uid_t{0}, uid_t{1}, uid_t{65534}}) {
        const auto connection = bus.connect_as(uid);
        const auto user = connection_unix_user(daemon_bus->get(), connection->getUniqueName());
        ASSERT_TRUE(user) << user.error().debug();
        EXPECT_EQ(*user, uid);
    }
    const auto unknown = connection_unix_user(daemon_bus->get(), ":1.9999");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(
        unknown.error().text().starts_with("could not ask the bus for the user of :1.9999: "))
        << unknown.error().text();
}

TEST_F(AuthorizerTest, AsksTheBusForACallersUserOnceAndTellsAGoneCallerAsUnknown) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root: the caller's connection is made as nobody";
    }
    start({});
    auto connection = bus_.connect_as(65534);
    const std::string name = connection->getUniqueName();

    EXPECT_EQ(authorizer_->identify(name), (Caller{.bus_name = name, .uid = 65534}));
    connection.reset();
    // The name is gone, but the user it had is remembered.
    EXPECT_EQ(authorizer_->identify(name), (Caller{.bus_name = name, .uid = 65534}));
    // A name the authorizer never saw and the bus no longer knows is the unknown user's.
    auto gone = bus_.connect();
    const std::string gone_name = gone->getUniqueName();
    gone.reset();
    EXPECT_EQ(authorizer_->identify(gone_name),
              (Caller{.bus_name = gone_name, .uid = kUnknownUser}));
}

}  // namespace
}  // namespace orvik::dbus
