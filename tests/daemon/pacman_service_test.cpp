// The daemon's package object, driven over a private bus against real packages: a throwaway
// pacman root with older versions installed and repositories served over HTTP.

#include <gtest/gtest.h>
#include <sdbus-c++/sdbus-c++.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <variant>

#include "daemon.hpp"
#include "dbus/orvikkit/wire_records.hpp"
#include "log/log.hpp"
#include "runtime/runtime.hpp"
#include "support/file_holder.hpp"
#include "support/package_repo.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"

namespace orvikd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using orvik::DownloadProgress;
using orvik::UpdatablePackage;
using orvik::UpdateProgress;
using orvik::testing::FileHolder;
using orvik::testing::PackageRepository;
using orvik::testing::PacmanRoot;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;
using orvik::testing::TestPackage;

constexpr auto kDeadline = 60s;

// Every upgrade reinstalls the keyring first, so the repositories of upgrade tests carry one.
const TestPackage kKeyring{.name = "archlinux-keyring", .version = "1-1"};

// Ends the children of this process that are still copies of it: forked by libalpm and stuck
// before they could run their program. libalpm waits for them, so this lets the upgrade (and the
// test's teardown) go on once the test has failed.
void kill_stuck_children() {
    const auto self = fs::read_symlink("/proc/self/exe");
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/self/task", error)) {
        std::ifstream children(task.path() / "children");
        for (pid_t pid = 0; children >> pid;) {
            std::error_code unreadable;
            if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", unreadable) == self) {
                ::kill(pid, SIGKILL);
            }
        }
    }
}

// A log sink that keeps no lines, only counts those that contain `needle`.
class CountingSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit CountingSink(std::string needle) : needle_(std::move(needle)) {}
    [[nodiscard]] std::size_t count() const { return count_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        if (std::string_view(msg.payload.data(), msg.payload.size()).find(needle_) !=
            std::string_view::npos) {
            ++count_;
        }
    }
    void flush_() override {}

private:
    std::string needle_;
    std::atomic<std::size_t> count_{0};
};

struct Finished {};
struct Failure {};
struct LogSignal {
    std::string message;
    std::string level;
};
using Event = std::variant<LogSignal, DownloadProgress, UpdateProgress, Finished, Failure>;

// Subscribes to the package object's signals and keeps them in arrival order.
class SignalRecorder {
public:
    explicit SignalRecorder(const PrivateBus& bus)
        : connection_(bus.connect()),
          proxy_(sdbus::createProxy(*connection_, sdbus::ServiceName{kServiceName},
                                    sdbus::ObjectPath{orvik::dbus::kPacmanPath})) {
        const sdbus::InterfaceName iface{orvik::dbus::kPacmanInterface};
        proxy_->registerSignalHandler(iface, sdbus::SignalName{"Log"}, [this](sdbus::Signal s) {
            sdbus::Struct<std::string, std::string> body;
            s >> body;
            add(LogSignal{std::get<0>(body), std::get<1>(body)});
        });
        proxy_->registerSignalHandler(
            iface, sdbus::SignalName{"Download"}, [this](sdbus::Signal s) {
                if (auto record = orvik::dbus::read_download_progress(s)) {
                    add(*record);
                }
            });
        proxy_->registerSignalHandler(iface, sdbus::SignalName{"Update"}, [this](sdbus::Signal s) {
            if (auto record = orvik::dbus::read_update_progress(s)) {
                add(*record);
            }
        });
        proxy_->registerSignalHandler(iface, sdbus::SignalName{"Finished"},
                                      [this](sdbus::Signal) { add(Finished{}); });
        proxy_->registerSignalHandler(iface, sdbus::SignalName{"Failure"},
                                      [this](sdbus::Signal) { add(Failure{}); });
        connection_->enterEventLoopAsync();
    }
    ~SignalRecorder() { connection_->leaveEventLoop(); }

    template <class T>
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(
            events_, [](const Event& e) { return std::holds_alternative<T>(e); }));
    }

    template <class T>
    bool wait_for(std::size_t n, std::chrono::milliseconds deadline = kDeadline) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            return static_cast<std::size_t>(std::ranges::count_if(
                       events_, [](const Event& e) { return std::holds_alternative<T>(e); })) >= n;
        });
    }

    // Waits until an event satisfies `predicate`.
    template <class Predicate>
    bool wait_until(Predicate predicate) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline,
                                 [&] { return std::ranges::any_of(events_, predicate); });
    }

    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void add(Event event) {
        {
            std::lock_guard lock(mutex_);
            events_.push_back(std::move(event));
        }
        changed_.notify_all();
    }

    std::unique_ptr<sdbus::IConnection> connection_;
    std::unique_ptr<sdbus::IProxy> proxy_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

class PacmanService : public ::testing::Test {
protected:
    void SetUp() override {
        orvik::log::init(orvik::log::Filter::parse("info"),
                         std::make_shared<spdlog::sinks::ostream_sink_mt>(log_));
        scratch_ = fs::path(::testing::TempDir()) / ("orvik-pacman-" + std::to_string(::getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(scratch_ / "proc");
        paths_.alpm = {
            root_.root(),      root_.db_path(),   root_.cache_dir(), scratch_ / "pacman.conf",
            root_.lock_file(), scratch_ / "proc", "x86_64"};
        paths_.wireguard = {scratch_ / "wireguard", scratch_ / "machine-id",
                            scratch_ / "etc-machine-id"};
    }

    void TearDown() override {
        service_.reset();
        fs::remove_all(scratch_);
    }

    void start_service() {
        auto started = BusService::start(runtime_, bus_.address(), paths_);
        ASSERT_TRUE(started) << started.error().debug();
        service_ = std::move(*started);
    }

    // The daemon's pacman.conf: [options] and one section per repository given.
    void write_config(const std::string& sections) {
        std::ofstream(paths_.alpm.config_file) << "[options]\nArchitecture = auto\n\n" << sections;
    }
    std::string section(const std::string& header, const std::string& repo) {
        return "[" + header + "]\nSigLevel = NONE\nServer = " + repo_.server_url(repo) + "\n\n";
    }

    // A process the lock check will see.
    void fake_process(int pid, const std::string& name) {
        fs::create_directories(scratch_ / "proc" / std::to_string(pid));
        std::ofstream(scratch_ / "proc" / std::to_string(pid) / "comm") << name << "\n";
    }

    // GetAvailableUpdates from a connection of its own; the list, or "<name>|<message>".
    std::variant<std::vector<UpdatablePackage>, std::string> list() {
        auto connection = bus_.connect();
        auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{kServiceName},
                                        sdbus::ObjectPath{orvik::dbus::kPacmanPath});
        try {
            auto call = proxy->createMethodCall(sdbus::InterfaceName{orvik::dbus::kPacmanInterface},
                                                sdbus::MethodName{"GetAvailableUpdates"});
            auto reply = proxy->callMethod(call, 60'000'000);
            auto packages = orvik::dbus::read_updatable_packages(reply);
            if (!packages) {
                return packages.error().text();
            }
            return *packages;
        } catch (const sdbus::Error& e) {
            return e.getName() + "|" + e.getMessage();
        }
    }

    void install() {
        auto connection = bus_.connect();
        auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{kServiceName},
                                        sdbus::ObjectPath{orvik::dbus::kPacmanPath});
        proxy->callMethod("InstallUpdates").onInterface(orvik::dbus::kPacmanInterface);
    }

    static std::vector<UpdatablePackage> packages(
        const std::variant<std::vector<UpdatablePackage>, std::string>& result) {
        if (const auto* error = std::get_if<std::string>(&result)) {
            ADD_FAILURE() << *error;
            return {};
        }
        return std::get<std::vector<UpdatablePackage>>(result);
    }

    std::ostringstream log_;
    PrivateBus bus_{PrivateBus::Kind::system};
    PolkitStandIn polkit_{bus_.address()};
    PacmanRoot root_;
    PackageRepository repo_;
    fs::path scratch_;
    ServicePaths paths_;
    orvik::Runtime runtime_{{.workers = 2, .blocking_threads = 4}};
    std::unique_ptr<BusService> service_;
};

TEST_F(PacmanService, ListsUpdatesInLibalpmOrderWithDownloadSignals) {
    root_.install({{.name = "foo"}, {.name = "bar"}, {.name = "baz"}});
    repo_.add("core", {{.name = "foo", .version = "1.1-1", .description = "Foo tool"},
                       {.name = "bar", .version = "1:0.5-1"},
                       {.name = "baz"}});
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();

    const auto listed = packages(list());
    EXPECT_EQ(listed, (std::vector<UpdatablePackage>{{"bar", "1:0.5-1", ""},
                                                     {"foo", "1.1-1", "Foo tool"}}));
    // The refresh ends with the database's size reported as fully received; such signals may
    // still follow the reply.
    EXPECT_TRUE(signals.wait_until([](const Event& e) {
        const auto* download = std::get_if<DownloadProgress>(&e);
        return download != nullptr && download->filename == "core.db" && download->total > 0 &&
               download->status == download->total;
    }));
    EXPECT_NE(log_.str().find("INFO  liborvik::alpm] Registering repository: core"),
              std::string::npos);
    ASSERT_TRUE(polkit_.wait_for_checks(1, kDeadline));
    ASSERT_EQ(polkit_.checks().size(), 1u);
    EXPECT_EQ(polkit_.checks()[0].action_id, "cloud.kelvane.orvik.list-updates");
}

TEST_F(PacmanService, ListsNothingWhenEverythingIsCurrent) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo"}});
    write_config(section("core", "core"));
    start_service();
    EXPECT_TRUE(packages(list()).empty());
}

TEST_F(PacmanService, ReadsRepositoriesFromServersAndMirrorLists) {
    root_.install({{.name = "foo"}, {.name = "bar"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}});
    repo_.add("extra", {{.name = "bar", .version = "3-1"}});
    const auto mirrorlist = scratch_ / "mirrorlist";
    std::ofstream(mirrorlist) << "# a comment\n  Server = http://indented.invalid/$repo\n"
                              << "Server = Server = " << repo_.server().base_url() << "/$repo\n";
    write_config(section("Core", "core") + "[extra]\nInclude = " + mirrorlist.string() +
                 "\n\n[gone]\nInclude = " + (scratch_ / "missing").string() + "\n");
    start_service();
    EXPECT_EQ(packages(list()),
              (std::vector<UpdatablePackage>{{"bar", "3-1", ""}, {"foo", "2-1", ""}}));
    EXPECT_EQ(log_.str().find("Registering repository: gone"), std::string::npos);
}

TEST_F(PacmanService, ListingFailuresAnswerWithTheirText) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}});
    fs::create_directories(scratch_ / "a-directory");
    const std::string config = paths_.alpm.config_file.string();
    const struct {
        std::string what;
        std::string sections;
        std::string expected;
    } cases[] = {
        {"no usable repository", "[empty]\nSigLevel = NONE\n",
         "org.freedesktop.DBus.Error.Failed|wrong or NULL argument passed"},
        {"unreadable include", "[core]\nInclude = " + (scratch_ / "a-directory").string() + "\n",
         "org.freedesktop.DBus.Error.Failed|Is a directory"},
        {"malformed configuration", "[core\nServer = x\n",
         "org.freedesktop.DBus.Error.Failed|couldn't read " + config +
             ": line 4: a section header needs a closing ']'"},
    };
    start_service();
    for (const auto& c : cases) {
        write_config(c.sections);
        EXPECT_EQ(std::get<std::string>(list()), c.expected) << c.what;
    }
}

TEST_F(PacmanService, LockHeldByAPackageManagerFailsAndAStaleLockIsRemoved) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}});
    write_config(section("core", "core"));
    std::ofstream(root_.lock_file()).close();
    fake_process(100, "bash");
    fake_process(4242, "Pacman");
    start_service();

    EXPECT_EQ(std::get<std::string>(list()),
              "org.freedesktop.DBus.Error.Failed|Database locked by active process: pacman");
    EXPECT_TRUE(fs::exists(root_.lock_file()));

    fs::remove_all(scratch_ / "proc" / "4242");
    fake_process(4243, "pacman-key");
    EXPECT_EQ(packages(list()).size(), 1u);
    EXPECT_FALSE(fs::exists(root_.lock_file()));
    EXPECT_NE(log_.str().find("WARN  liborvik::alpm] Removing stale pacman lock file!"),
              std::string::npos);
}

TEST_F(PacmanService, InstallReinstallsKeyringsFromTheFirstRepositoryThenUpgrades) {
    root_.install({{.name = "foo"}, kKeyring});
    repo_.add("core", {{.name = "foo", .version = "1.1-1", .padding_bytes = 300'000}, kKeyring});
    repo_.add("extra", {{.name = "archlinux-keyring", .version = "9-1"}});
    write_config(section("core", "core") + section("extra", "extra"));
    SignalRecorder signals(bus_);
    start_service();

    install();  // answered at once
    ASSERT_TRUE(signals.wait_for<Finished>(1));
    EXPECT_NE(log_.str().find("INFO  liborvik::dbus::pacman] Successfully updated the system"),
              std::string::npos);
    EXPECT_EQ(signals.count<Failure>(), 0u);
    EXPECT_GT(signals.count<UpdateProgress>(), 0u);
    EXPECT_GT(signals.count<DownloadProgress>(), 0u);

    const auto installed = root_.installed();
    EXPECT_EQ(installed.at("foo"), "1.1-1");
    EXPECT_EQ(installed.at("archlinux-keyring"), "1-1");  // core, not extra's newer one
    EXPECT_TRUE(fs::exists(root_.root() / "opt/orvik-test/foo/version"));
    ASSERT_TRUE(polkit_.wait_for_checks(1, kDeadline));
    ASSERT_EQ(polkit_.checks().size(), 1u);
    EXPECT_EQ(polkit_.checks()[0].action_id, "cloud.kelvane.orvik.install-updates");
}

TEST_F(PacmanService, UnresolvableDependencyFailsWithLibalpmTextOnly) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1", .depends = {"libmissing>=2"}}, kKeyring});
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();
    install();
    ASSERT_TRUE(signals.wait_for<Failure>(1));
    EXPECT_NE(
        log_.str().find("ERROR liborvik::dbus::pacman] Failed to update the packages could not "
                        "satisfy dependencies\n"),
        std::string::npos)
        << log_.str();
    EXPECT_EQ(signals.count<Finished>(), 0u);
    EXPECT_EQ(root_.installed().at("foo"), "1.0-1");
}

TEST_F(PacmanService, CorruptedPackageFileEndsInFailure) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}, kKeyring});
    repo_.corrupt("core", "foo");
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();
    install();
    ASSERT_TRUE(signals.wait_for<Failure>(1));
    EXPECT_NE(log_.str().find("ERROR liborvik::alpm::packages] Corrupted file "), std::string::npos)
        << log_.str();
    EXPECT_EQ(root_.installed().at("foo"), "1.0-1");
}

TEST_F(PacmanService, OverlappingCallsTakeTurnsAndNeverFindEachOthersLock) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1", .padding_bytes = 500'000}, kKeyring});
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();

    install();
    install();
    const auto listed = list();  // waits for its turn behind both installations
    ASSERT_TRUE(signals.wait_for<Finished>(2));
    EXPECT_EQ(signals.count<Failure>(), 0u);
    EXPECT_TRUE(packages(listed).empty());
    EXPECT_EQ(log_.str().find("Database locked"), std::string::npos);
    EXPECT_EQ(log_.str().find("Removing stale pacman lock file"), std::string::npos);
    EXPECT_EQ(root_.installed().at("foo"), "2-1");
}

// libalpm forks for every scriptlet, every hook and the ldconfig after each commit. Round after
// round, with the signals of the upgrade, a listing and a thread that keeps the logger busy
// running at the same time, every upgrade ends with Finished, releases the lock and leaves a
// consistent database.
TEST_F(PacmanService, UpgradesWithScriptletsAndHooksEndEveryRoundUnderLoad) {
    constexpr int kPackages = 10;
    constexpr int kHooks = 10;  // of each kind
    constexpr int kRounds = 3;
    // libalpm's debug lines, which it also writes from its forked children, reach the logger;
    // the sink counts the programs libalpm runs.
    const auto executed = std::make_shared<CountingSink>("executing \"");
    orvik::log::init(orvik::log::Filter::parse("debug"), executed);
    root_.add_shell();
    for (int i = 0; i < kHooks; ++i) {
        for (const char* when : {"PreTransaction", "PostTransaction"}) {
            root_.add_hook(std::string("orvik-test-") + when + std::to_string(i),
                           std::string("[Trigger]\nOperation = Upgrade\nType = Package\nTarget = "
                                       "*\n\n[Action]\nWhen = ") +
                               when + "\nExec = /bin/sh -c 'exit 0'\n");
        }
    }
    const auto packages_at = [&](int round) {
        std::vector<TestPackage> packages{kKeyring};
        for (int i = 0; i < kPackages; ++i) {
            packages.push_back({.name = "pkg" + std::to_string(i),
                                .version = std::to_string(round) + ".0-1",
                                .install_script = "post_upgrade() {\n  : \"$1\" \"$2\"\n}\n"});
        }
        return packages;
    };
    root_.install(packages_at(1));
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();

    const std::jthread logger([](const std::stop_token& stop) {
        while (!stop.stop_requested()) {
            orvik::log::info("orvik::tests", "another thread of the daemon logs");
            std::this_thread::yield();
        }
    });
    for (int round = 2; round < 2 + kRounds; ++round) {
        repo_.add("core", packages_at(round));
        install();
        auto listed = std::async(std::launch::async, [&] { return list(); });
        const bool finished = signals.wait_for<Finished>(static_cast<std::size_t>(round - 1));
        // When children hang, free the upgrade from each of them in turn until it ends, so that
        // the test fails here rather than at the suite's time limit.
        for (int i = 0; !finished && i < 300 &&
                        signals.count<Finished>() + signals.count<Failure>() <
                            static_cast<std::size_t>(round - 1);
             ++i) {
            kill_stuck_children();
            signals.wait_for<Failure>(1, 100ms);
        }
        ASSERT_TRUE(finished) << "round " << round << " did not end";
        EXPECT_EQ(signals.count<Failure>(), 0u) << "round " << round;
        EXPECT_TRUE(std::holds_alternative<std::vector<UpdatablePackage>>(listed.get()));
        EXPECT_FALSE(fs::exists(root_.lock_file())) << "round " << round;
        const auto check = root_.pacman({"-Dk"});
        EXPECT_EQ(check.exit_code, 0) << check.output;
        const auto installed = root_.installed();
        for (int i = 0; i < kPackages; ++i) {
            EXPECT_EQ(installed.at("pkg" + std::to_string(i)), std::to_string(round) + ".0-1");
        }
    }
    // Every scriptlet, both hooks and ldconfig ran, each in a child, in every round.
    EXPECT_GE(executed->count(), static_cast<std::size_t>(kRounds * (kPackages + 2 * kHooks + 1)));
}

TEST_F(PacmanService, AnswersOnlyItsTwoMethodsWithoutArguments) {
    start_service();
    auto connection = bus_.connect();
    auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{kServiceName},
                                    sdbus::ObjectPath{orvik::dbus::kPacmanPath});
    const auto error_of = [&](const std::string& member, auto... args) -> std::string {
        try {
            proxy->callMethod(member)
                .onInterface(orvik::dbus::kPacmanInterface)
                .withArguments(args...);
            return {};
        } catch (const sdbus::Error& e) {
            return e.getName();
        }
    };
    EXPECT_EQ(error_of("GetAvailableUpdates", std::string("x")),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(error_of("InstallUpdates", std::int32_t{1}),
              "org.freedesktop.DBus.Error.InvalidArgs");
    EXPECT_EQ(error_of("installUpdates"), "org.freedesktop.DBus.Error.UnknownMethod");
    EXPECT_TRUE(polkit_.checks().empty());  // nothing started

    std::string xml;
    proxy->callMethod("Introspect")
        .onInterface("org.freedesktop.DBus.Introspectable")
        .storeResultsTo(xml);
    const auto begin = xml.find("<interface name=\"cloud.kelvane.orvik.Pacman\">");
    ASSERT_NE(begin, std::string::npos) << xml;
    // The bus library writes the members sorted by name and the attributes in its own order.
    EXPECT_EQ(xml.substr(begin, xml.find("</interface>", begin) - begin),
              "<interface name=\"cloud.kelvane.orvik.Pacman\">\n"
              "  <method name=\"GetAvailableUpdates\">\n"
              "   <arg type=\"a(sss)\" direction=\"out\"/>\n"
              "  </method>\n"
              "  <method name=\"InstallUpdates\">\n"
              "  </method>\n"
              "  <signal name=\"Download\">\n"
              "   <arg type=\"(sxx)\" name=\"progress\"/>\n"
              "  </signal>\n"
              "  <signal name=\"Failure\">\n"
              "  </signal>\n"
              "  <signal name=\"Finished\">\n"
              "  </signal>\n"
              "  <signal name=\"Log\">\n"
              "   <arg type=\"(ss)\" name=\"message\"/>\n"
              "  </signal>\n"
              "  <signal name=\"Update\">\n"
              "   <arg type=\"(sitt)\" name=\"progress\"/>\n"
              "  </signal>\n ");
}

TEST_F(PacmanService, InstallWithoutReplyStillRunsToTheEnd) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}, kKeyring});
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();
    {
        auto connection = bus_.connect();
        auto proxy = sdbus::createProxy(*connection, sdbus::ServiceName{kServiceName},
                                        sdbus::ObjectPath{orvik::dbus::kPacmanPath});
        auto call = proxy->createMethodCall(sdbus::InterfaceName{orvik::dbus::kPacmanInterface},
                                            sdbus::MethodName{"InstallUpdates"});
        call.dontExpectReply();
        proxy->callMethod(call);
    }  // closing the connection flushes the call
    ASSERT_TRUE(signals.wait_for<Finished>(1));
    EXPECT_EQ(root_.installed().at("foo"), "2-1");
}

TEST_F(PacmanService, LockFileHeldOpenByAProcessOfAnyNameIsKept) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}});
    write_config(section("core", "core"));
    std::ofstream(root_.lock_file()).close();
    start_service();
    {
        // Another program's libalpm holds the lock, under a name the daemon does not know.
        FileHolder holder(root_.lock_file(), "packagekitd");
        fs::create_directory_symlink("/proc/" + std::to_string(holder.pid()),
                                     scratch_ / "proc" / std::to_string(holder.pid()));
        EXPECT_EQ(std::get<std::string>(list()),
                  "org.freedesktop.DBus.Error.Failed|Database locked by active process: "
                  "packagekitd");
        EXPECT_TRUE(fs::exists(root_.lock_file()));
        EXPECT_EQ(log_.str().find("Removing stale pacman lock file"), std::string::npos);
    }
    // Once the holder has ended, the lock is stale.
    EXPECT_EQ(packages(list()).size(), 1u);
    EXPECT_FALSE(fs::exists(root_.lock_file()));
    EXPECT_NE(log_.str().find("WARN  liborvik::alpm] Removing stale pacman lock file!"),
              std::string::npos);
}

TEST_F(PacmanService, StoppingRefusesPackageWorkNotBegunAndClosingReleasesTheConnection) {
    root_.install({{.name = "foo"}});
    repo_.add("core", {{.name = "foo", .version = "2-1"}});
    write_config(section("core", "core"));
    SignalRecorder signals(bus_);
    start_service();

    // Package work winds down: calls are refused before polkit is asked, and no package
    // operation begins.
    service_->stop_work();
    EXPECT_EQ(std::get<std::string>(list()),
              "org.freedesktop.DBus.Error.Failed|orvikd is shutting down");
    try {
        install();
        ADD_FAILURE() << "InstallUpdates was taken after the stop";
    } catch (const sdbus::Error& e) {
        EXPECT_EQ(e.getName() + "|" + e.getMessage(),
                  "org.freedesktop.DBus.Error.Failed|orvikd is shutting down");
    }
    EXPECT_EQ(signals.count<Failure>(), 0u);
    EXPECT_EQ(root_.installed().at("foo"), "1.0-1");
    EXPECT_FALSE(fs::exists(root_.lock_file()));
    EXPECT_TRUE(polkit_.checks().empty());

    // Closed while no call runs: the connection is released at once (and the name with it).
    auto released = asio::co_spawn(
        runtime_.executor(), service_->events()->next(runtime_.stop_token()), asio::use_future);
    service_->close();
    ASSERT_EQ(released.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(released.get().released);
}

}  // namespace
}  // namespace orvikd
