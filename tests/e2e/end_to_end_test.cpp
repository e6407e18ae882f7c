// The whole system once: the real orvikd, in a mount namespace of its own where the shipped paths
// (/etc/pacman.conf, /var/lib/pacman, /etc/wireguard, the machine-id files and the packages'
// directory) are bind mounts of a throwaway root, meets the desktop's models on private system
// and session buses, with stand-ins for polkit, systemd's manager, the notification service and
// the members' server (orvik-server-standin, which also serves the package repository). In
// order: a browser login through the local callback, the listing of the updates, the system
// upgrade with its notice and the renewal of the WireGuard configuration.
//
// Needs root (a mount namespace, bind mounts and pacman). Mount points missing on this machine
// are created for the run and removed again afterwards; runs on one machine take turns.

#include <fcntl.h>
#include <httplib.h>
#include <sdbus-c++/sdbus-c++.h>
#include <stdlib.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "config/settings.hpp"
#include "core/file.hpp"
#include "desktop/qt_test_main.hpp"
#include "lib/runtime_context.hpp"
#include "lib/wireguard_refresh.hpp"
#include "log/log.hpp"
#include "models/download_status.hpp"
#include "models/login.hpp"
#include "models/updates.hpp"
#include "runtime/runtime.hpp"
#include "support/child_process.hpp"
#include "support/name_watch.hpp"
#include "support/notifications_standin.hpp"
#include "support/package_repo.hpp"
#include "support/page_script.hpp"
#include "support/polkit_standin.hpp"
#include "support/private_bus.hpp"
#include "support/sandbox_packages.hpp"
#include "support/server_standin_process.hpp"
#include "support/systemd_standin.hpp"

namespace {

namespace fs = std::filesystem;
using orvik::desktop::Login;
using orvik::desktop::Updates;
using orvik::testing::ChildProcess;
using orvik::testing::find_program;
using orvik::testing::NameWatch;
using orvik::testing::NotificationsStandIn;
using orvik::testing::PacmanRoot;
using orvik::testing::PolkitStandIn;
using orvik::testing::PrivateBus;
using orvik::testing::ServerStandInProcess;
using orvik::testing::SystemdStandIn;

constexpr int kDeadlineMs = 30'000;
constexpr std::chrono::milliseconds kDeadline{kDeadlineMs};

constexpr const char* kServiceName = "cloud.kelvane.orvik.OrvikKit";
constexpr const char* kToken = "end-to-end-token";
constexpr const char* kMachineId = "5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d";
// Written by the namespace's shell once every bind mount is in place, just before orvikd starts.
constexpr const char* kMounted = "orvik end-to-end: mounts in place";
// The repository of the updates (the section of pacman.conf) and the directory the packages'
// files live in, relative to the root.
constexpr const char* kDatabase = "endtoend";
constexpr const char* kPackageDir = "opt/orvik-end-to-end";
// Whatever mounts over the shipped paths on one machine shares their mount points (creating and
// removing the missing ones), so runs take turns on this lock file.
constexpr const char* kMachineLockName = "orvik-mount-points.lock";

// Arguments: the log file, the line that tells that the mounts are in place, pairs of source and
// mount point, the program. Binds the mounts, then runs the program with its standard error going
// to the log file.
constexpr const char* kNamespaceScript = R"script(log=$1
mounted=$2
shift 2
while [ $# -gt 1 ]; do
    mount --bind "$1" "$2" || exit 1
    shift 2
done
printf '%s\n' "$mounted" >&2
exec "$1" 2>"$log"
)script";

// The file's text; "" when it cannot be read.
std::string read_text(const fs::path& path) {
    return orvik::read_file(path).value_or("");
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("could not write " + path.string());
    }
}

// The machine's directory for lock files.
fs::path lock_directory() {
    return fs::is_directory("/run/lock") ? fs::path("/run/lock") : fs::temp_directory_path();
}

// An exclusive lock on a file, held for the object's life.
class MachineLock {
public:
    explicit MachineLock(const fs::path& file)
        : fd_(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "open " + file.string());
        }
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::close(fd_);
                throw std::system_error(error, std::generic_category(), "flock " + file.string());
            }
        }
    }
    ~MachineLock() { ::close(fd_); }

    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_;
};

// Mount points on the real system: what is missing is created, and removed again, newest first,
// when this object goes. A directory or file that somebody has filled since is left in place.
class MountPoints {
public:
    MountPoints() = default;
    ~MountPoints() {
        for (auto path = created_.rbegin(); path != created_.rend(); ++path) {
            std::error_code error;
            const auto status = fs::symlink_status(*path, error);
            if (!fs::exists(status)) {
                continue;
            }
            if (fs::is_regular_file(status) && fs::file_size(*path, error) != 0) {
                std::cerr << "left " << path->string() << " in place: it is not empty\n";
                continue;
            }
            // remove() takes only an empty directory.
            if (!fs::remove(*path, error)) {
                std::cerr << "left " << path->string() << " in place: " << error.message() << "\n";
            }
        }
    }

    MountPoints(const MountPoints&) = delete;
    MountPoints& operator=(const MountPoints&) = delete;

    void ensure_directory(const fs::path& path) {
        if (fs::exists(fs::symlink_status(path))) {
            return;
        }
        ensure_directory(path.parent_path());
        fs::create_directory(path);
        created_.push_back(path);
    }

    void ensure_file(const fs::path& path) {
        if (fs::exists(fs::symlink_status(path))) {
            return;
        }
        ensure_directory(path.parent_path());
        write_text(path, "");
        created_.push_back(path);
    }

private:
    std::vector<fs::path> created_;
};

// orvik-server-standin on a free port, serving the package repository at /repo too.
class ServerStandIn {
public:
    explicit ServerStandIn(const fs::path& repository)
        : process_(SERVER_STANDIN_PATH,
                   {"--print-port", "--token", kToken, "--serve-dir", repository.string()},
                   kDeadline) {
        if (process_.port() == 0) {
            throw std::runtime_error("orvik-server-standin did not start: " +
                                     process_.stderr_text());
        }
    }

    [[nodiscard]] std::string base_url() const { return process_.base_url(); }

    // GET `path` with the bearer token: the body of a 200 answer, else nothing.
    [[nodiscard]] std::optional<std::string> get(const std::string& path) const {
        httplib::Client client("127.0.0.1", process_.port());
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto answer = client.Get(path, {{"Authorization", std::string("Bearer ") + kToken}});
        if (!answer || answer->status != 200) {
            return std::nullopt;
        }
        return answer->body;
    }

private:
    ServerStandInProcess process_;
};

// Stands in for the web browser. Opening the login page loads it from the server and reads the
// token the page would post; the page's script then posts {"host": <its origin>, "token": ...}
// with its Origin to the desktop's callback once that listens (after a preflight, as a browser
// sends for a JSON body across origins). The page names the callback's fixed port; the test's
// login listens on a free one, which on_listening reports.
class Browser {
public:
    struct Outcome {
        int preflight = -1;
        int login = -1;
        std::string problem;
    };

    Browser() = default;
    ~Browser() {
        std::lock_guard lock(threads_mutex_);
        threads_.clear();  // requests stop and joins
    }

    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // The opener of the login: `url` is "<server>/desktop-login".
    orvik::Result<void> open(const std::string& url) {
        const auto path = url.find("/desktop-login");
        const auto origin = url.substr(0, path);
        const auto port = origin.rfind(':');
        if (path == std::string::npos || !origin.starts_with("http://127.0.0.1:")) {
            return orvik::fail("browser", "unexpected login page " + url);
        }
        httplib::Client client("127.0.0.1", std::stoi(origin.substr(port + 1)));
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto page = client.Get(url.substr(path));
        if (!page || page->status != 200) {
            return orvik::fail("browser", "could not load " + url);
        }
        const auto token = orvik::testing::script_constant(page->body, "token");
        if (!token) {
            return orvik::fail("browser", "the login page holds no token");
        }
        const nlohmann::json login{{"host", origin}, {"token", *token}};
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back([this, origin, body = login.dump()](std::stop_token stop) {
            post_when_listening(stop, origin, body);
        });
        return {};
    }

    // The callback's on_listening.
    void listening(int port) {
        {
            std::lock_guard lock(mutex_);
            port_ = port;
        }
        changed_.notify_all();
    }

    [[nodiscard]] Outcome outcome() {
        std::lock_guard lock(mutex_);
        return outcome_;
    }

private:
    void post_when_listening(std::stop_token stop, const std::string& origin,
                             const std::string& body) {
        int port = 0;
        {
            std::unique_lock lock(mutex_);
            if (!changed_.wait_for(lock, stop, kDeadline, [this] { return port_ > 0; })) {
                outcome_.problem = "the login callback never listened";
                return;
            }
            port = port_;
        }
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(10);
        client.set_read_timeout(10);
        const auto preflight =
            client.Options("/", {{"Origin", origin},
                                 {"Access-Control-Request-Method", "POST"},
                                 {"Access-Control-Request-Headers", "content-type"}});
        const auto login = client.Post("/", {{"Origin", origin}}, body, "application/json");
        std::lock_guard lock(mutex_);
        outcome_.preflight = preflight ? preflight->status : -1;
        outcome_.login = login ? login->status : -1;
    }

    std::mutex mutex_;
    std::condition_variable_any changed_;
    int port_ = 0;
    Outcome outcome_;
    std::mutex threads_mutex_;
    std::vector<std::jthread> threads_;
};

// Runs one WireGuard renewal and hands its result to `done`.
asio::awaitable<void> wireguard_update_task(
    orvik::Runtime& runtime, std::shared_ptr<std::promise<orvik::Result<void>>> done) {
    auto result = co_await orvik::desktop::request_wireguard_update(runtime);
    done->set_value(std::move(result));
}

// Everything the test starts, in the order it is started; the members go in reverse order, so
// orvikd has ended (and its mount namespace with it) before the mount points are removed.
class System {
public:
    explicit System(const fs::path& dir) : dir_(dir) {
        system_bus_.export_as_system_bus();
        session_bus_.export_as_session_bus();

        // The old versions in the throwaway root, the newer ones in the repository.
        const auto packages = orvik::testing::sandbox_packages(kPackageDir);
        root_.install(packages.installed);
        orvik::testing::build_repository(repository(), kDatabase, packages.repository);
        fs::create_directories(root_.root() / kPackageDir);

        server_.emplace(repository());

        // The scratch files orvikd sees at its shipped paths. Its pacman.conf names the
        // repository's directory: the database is <Server>/<database>.db.
        fs::create_directories(wireguard_dir());
        fs::create_directories(dir_ / "root/var/lib/dbus");
        write_text(dir_ / "root/etc/machine-id", std::string(kMachineId) + "\n");
        write_text(dir_ / "root/var/lib/dbus/machine-id", std::string(kMachineId) + "\n");
        write_text(dir_ / "pacman.conf", "[options]\n\n[" + std::string(kDatabase) +
                                             "]\nSigLevel = NONE\nServer = " + server_->base_url() +
                                             "/repo\n");

        // Pairs of source and mount point.
        std::vector<std::pair<fs::path, fs::path>> mounts{
            {wireguard_dir(), "/etc/wireguard"},
            {dir_ / "root/etc/machine-id", "/etc/machine-id"},
            {dir_ / "root/var/lib/dbus/machine-id", "/var/lib/dbus/machine-id"},
            {dir_ / "pacman.conf", "/etc/pacman.conf"},
            {root_.db_path(), "/var/lib/pacman"},
            {root_.root() / kPackageDir, fs::path("/") / kPackageDir},
        };
        for (const auto& [source, target] : mounts) {
            if (fs::is_directory(source)) {
                mount_points_.ensure_directory(target);
            } else {
                mount_points_.ensure_file(target);
            }
        }
        // After an upgrade libalpm runs /sbin/ldconfig chrooted into its root, which for orvikd
        // is the real /; in the namespace that is `true`, so the real cache stays untouched.
        if (::access("/sbin/ldconfig", X_OK) == 0) {
            mounts.emplace_back(find_program("true"), "/sbin/ldconfig");
        }

        // A mount namespace of its own, whose mounts never reach the real system.
        std::vector<std::string> args{"--mount", "--propagation",  "private", "--", "sh",
                                      "-c",      kNamespaceScript, "sh"};
        args.push_back(daemon_log().string());
        args.emplace_back(kMounted);
        for (const auto& [source, target] : mounts) {
            args.push_back(source.string());
            args.push_back(target.string());
        }
        args.emplace_back(ORVIKD_PATH);
        name_watch_.emplace(system_bus_, kServiceName);
        daemon_.emplace(
            find_program("unshare").string(), args,
            std::map<std::string, std::string>{{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                                               {"ORVIK_LOG", "info"},
                                               {"ORVIK_LOG_STYLE", "never"}});
        if (!daemon_->wait_for_output(kMounted, kDeadline)) {
            throw std::runtime_error("orvikd's mount namespace could not be set up: " +
                                     daemon_->stderr_text());
        }
        const auto owner = name_watch_->wait_for_new_owner(kDeadline);
        if (!owner) {
            throw std::runtime_error("orvikd did not take " + std::string(kServiceName) +
                                     " in time:\n" + read_text(daemon_log()));
        }
        if (*owner != static_cast<std::uint32_t>(daemon_->pid())) {
            throw std::runtime_error("another process owns " + std::string(kServiceName));
        }
    }

    System(const System&) = delete;
    System& operator=(const System&) = delete;

    [[nodiscard]] fs::path repository() const { return dir_ / "repo"; }
    [[nodiscard]] fs::path wireguard_dir() const { return dir_ / "root/etc/wireguard"; }
    [[nodiscard]] fs::path daemon_log() const { return dir_ / "orvikd.log"; }
    [[nodiscard]] const PacmanRoot& pacman_root() const { return root_; }
    [[nodiscard]] const ServerStandIn& server() const { return *server_; }
    [[nodiscard]] PolkitStandIn& polkit() { return polkit_; }
    [[nodiscard]] SystemdStandIn& systemd() { return systemd_; }
    [[nodiscard]] NotificationsStandIn& notices() { return notices_; }

private:
    MachineLock machine_lock_{lock_directory() / kMachineLockName};
    fs::path dir_;
    PrivateBus system_bus_{PrivateBus::Kind::system};
    PolkitStandIn polkit_{system_bus_.address()};
    SystemdStandIn systemd_{system_bus_.address()};
    PrivateBus session_bus_{PrivateBus::Kind::session};
    NotificationsStandIn notices_{session_bus_.address()};
    PacmanRoot root_;
    std::optional<ServerStandIn> server_;
    MountPoints mount_points_;
    std::optional<NameWatch> name_watch_;
    std::optional<ChildProcess> daemon_;
};

// The model's rows, one "name version description" each.
QStringList rows(const Updates& updates) {
    QStringList lines;
    for (const auto& row : updates.packages().items()) {
        lines.push_back(row.name + QLatin1Char(' ') + row.version + QLatin1Char(' ') +
                        row.description);
    }
    return lines;
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

class EndToEndTest : public QObject {
    Q_OBJECT

private:
    // Declared in the order of their start; they go in reverse order.
    QTemporaryDir dir_;
    std::unique_ptr<System> system_;
    std::unique_ptr<Browser> browser_;
    std::unique_ptr<orvik::Runtime> runtime_;
    std::optional<orvik::desktop::EnterRuntime> entered_;
    std::unique_ptr<Login> login_;
    std::unique_ptr<Updates> updates_;
    // The steps build on each other: one after a failed step has nothing to work with.
    bool logged_in_ = false;
    bool listed_ = false;
    bool failed_ = false;

    [[nodiscard]] fs::path dir() const { return fs::path(dir_.path().toStdString()); }

    // Lists the updates through the model and waits for the listing to succeed.
    void refresh() {
        updates_->refreshCache();
        QVERIFY(updates_->refreshing());
        QTRY_VERIFY_WITH_TIMEOUT(!updates_->refreshing(), kDeadlineMs);
        QVERIFY(!updates_->refreshingFailed());
    }

    // The polkit actions asked for so far, each for the caller's bus name.
    [[nodiscard]] QStringList authorized_actions() {
        QStringList actions;
        for (const auto& check : system_->polkit().checks()) {
            actions.push_back(q(check.subject_kind + " " + check.action_id));
        }
        return actions;
    }

private slots:
    void initTestCase() {
        if (::geteuid() != 0) {
            QSKIP("needs root: orvikd runs in a mount namespace of its own");
        }
        QVERIFY(dir_.isValid());
        const QByteArray home = dir_.path().toUtf8() + "/home";
        ::setenv("HOME", home.constData(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/config").constData(), 1);
        ::setenv("XDG_STATE_HOME", (home + "/state").constData(), 1);
        orvik::log::init(orvik::log::Filter::parse("info"), orvik::log::Style::never);
        try {
            system_ = std::make_unique<System>(dir());
        } catch (const std::exception& e) {
            failed_ = true;
            QFAIL(e.what());
        }
        browser_ = std::make_unique<Browser>();
        runtime_ = std::make_unique<orvik::Runtime>(
            orvik::Runtime::Options{.workers = 2, .blocking_threads = 8});
        entered_.emplace(*runtime_);
        login_ = std::make_unique<Login>();
        updates_ = std::make_unique<Updates>();
    }

    void cleanup() { failed_ = failed_ || QTest::currentTestFailed(); }

    void cleanupTestCase() {
        // Results already posted are applied while the run time still exists.
        QCoreApplication::processEvents();
        updates_.reset();
        login_.reset();
        entered_.reset();
        runtime_.reset();
        browser_.reset();
        if (system_ && failed_) {
            std::cerr << "orvikd's log:\n" << read_text(system_->daemon_log());
        }
        system_.reset();
    }

    // The browser login: the page is loaded from the server, the browser posts host and token
    // to the callback, the login is stored and the model shows it.
    void loginThroughTheCallback() {
        QVERIFY(!login_->loggedIn());
        orvik::authentication::LoginOptions options;
        options.base_url = system_->server().base_url();
        options.port = 0;
        options.opener = [browser = browser_.get()](const std::string& url, std::stop_token) {
            return browser->open(url);
        };
        options.on_listening = [browser = browser_.get()](int port) { browser->listening(port); };
        login_->set_login_options(std::move(options));

        QSignalSpy successful(login_.get(), &Login::loginSuccessful);
        login_->triggerLogin();
        QVERIFY(login_->loginInProgress());
        QTRY_COMPARE_WITH_TIMEOUT(successful.count(), 1, kDeadlineMs);

        const auto browser = browser_->outcome();
        QVERIFY2(browser.problem.empty(), browser.problem.c_str());
        QCOMPARE(browser.preflight, 200);
        QCOMPARE(browser.login, 204);
        const std::string host = system_->server().base_url();
        QCOMPARE(login_->host(), q(host));
        QCOMPARE(login_->token(), QString::fromLatin1(kToken));
        QVERIFY(login_->loggedIn());
        QVERIFY(!login_->loginInProgress());
        // Stored in the settings file of the test's configuration home.
        const fs::path settings = dir() / "home/config/orvikrc";
        QCOMPARE(q(orvik::config_path()), q(settings.string()));
        QVERIFY(fs::is_regular_file(settings));
        QCOMPARE(orvik::load_config(), (orvik::OrvikConfiguration{host, kToken}));
        logged_in_ = true;
    }

    // The daemon lists exactly the repository's updates.
    void listTheUpdates() {
        if (!logged_in_) {
            QSKIP("the login failed");
        }
        refresh();
        if (QTest::currentTestFailed()) {
            return;
        }
        QCOMPARE(rows(*updates_),
                 (QStringList{
                     QStringLiteral("orvik-hello 1.1-1 Begrüßung für die Sandbox"),
                     QStringLiteral("orvik-tools 2.4-1 Tools for the orvik sandbox"),
                 }));
        QCOMPARE(updates_->updateCount(), 2);
        QCOMPARE(authorized_actions(),
                 QStringList{QStringLiteral("system-bus-name cloud.kelvane.orvik.list-updates")});
        listed_ = true;
    }

    // The upgrade through the daemon: progress in the model, the new versions in the throwaway
    // root, the success notice, and nothing left to list.
    void upgradeTheSystem() {
        if (!listed_) {
            QSKIP("the listing failed");
        }
        std::set<QString> downloads;
        {
            // Notes the files shown in the download slots while the upgrade runs.
            QObject watcher;
            connect(updates_.get(), &Updates::downloadFinishedChanged, &watcher,
                    [this, &downloads] {
                        for (const auto* slot : updates_->downloadSlots()) {
                            if (!slot->name().isEmpty()) {
                                downloads.insert(slot->name());
                            }
                        }
                    });
            updates_->updateSystem();
            QVERIFY(updates_->updateInProgress());
            QTRY_VERIFY_WITH_TIMEOUT(!updates_->updateInProgress(), kDeadlineMs);
        }
        QVERIFY(updates_->updateFinished());
        QVERIFY(!updates_->updateFailed());
        // Progress signals may trail Finished, and those still queued when the upgrade ends are
        // never sent, so the page may have seen any part of them; what it saw is this upgrade's.
        if (updates_->downloadFinished()) {
            QCOMPARE(updates_->installHowMany(), quint64{2});
        }
        for (const QString& name : downloads) {
            QVERIFY2(name.endsWith(QStringLiteral(".pkg.tar.zst")) ||
                         name.endsWith(QStringLiteral(".db")),
                     qPrintable(name));
        }

        QVERIFY(system_->notices().wait_for_notifications(1, kDeadline));
        const auto notices = system_->notices().notifications();
        QCOMPARE(notices.size(), std::size_t{1});
        QCOMPARE(q(notices[0].app_name), QStringLiteral("orvik"));
        QCOMPARE(q(notices[0].summary), QStringLiteral("Dein Rechner ist aktuell"));

        const auto& root = system_->pacman_root();
        const auto query = root.pacman({"-Q"});
        QCOMPARE(query.exit_code, 0);
        QCOMPARE(q(query.output), QStringLiteral("archlinux-keyring 20240101-1\n"
                                                 "orvik-docs 0.9-1\n"
                                                 "orvik-hello 1.1-1\n"
                                                 "orvik-tools 2.4-1\n"));
        for (const auto& [name, version] :
             {std::pair{"orvik-hello", "1.1-1"}, std::pair{"orvik-tools", "2.4-1"}}) {
            const auto file = root.root() / kPackageDir / name / "version";
            QCOMPARE(q(read_text(file)), q(std::string(version) + "\n"));
        }

        refresh();
        if (QTest::currentTestFailed()) {
            return;
        }
        QVERIFY(rows(*updates_).isEmpty());
        QCOMPARE(updates_->updateCount(), 0);
        QCOMPARE(authorized_actions(),
                 (QStringList{
                     QStringLiteral("system-bus-name cloud.kelvane.orvik.list-updates"),
                     QStringLiteral("system-bus-name cloud.kelvane.orvik.install-updates"),
                     QStringLiteral("system-bus-name cloud.kelvane.orvik.list-updates"),
                 }));
    }

    // The WireGuard renewal with the stored login: the server's configuration in the scratch
    // /etc/wireguard and the interface restarted through systemd.
    void renewWireguard() {
        if (!logged_in_) {
            QSKIP("the login failed");
        }
        auto done = std::make_shared<std::promise<orvik::Result<void>>>();
        auto result = done->get_future();
        runtime_->spawn(wireguard_update_task(*runtime_, done));
        QVERIFY(result.wait_for(kDeadline) == std::future_status::ready);
        const auto updated = result.get();
        QVERIFY2(updated.has_value(), updated ? "" : updated.error().debug().c_str());

        const auto expected =
            system_->server().get(std::string("/api/relay-vpn/device/") + kMachineId);
        QVERIFY(expected.has_value());
        QVERIFY(expected->starts_with(std::string("# orvik sandbox configuration for ") +
                                      kMachineId + "\n"));
        const auto file = system_->wireguard_dir() / "vpn.conf";
        QCOMPARE(q(read_text(file)), q(*expected));
        QCOMPARE(static_cast<int>(fs::status(file).permissions() & fs::perms::all), 0600);

        QVERIFY(system_->systemd().wait_for_restarts(1, kDeadline));
        const auto restarts = system_->systemd().restarts();
        QCOMPARE(restarts.size(), std::size_t{1});
        QCOMPARE(q(restarts[0].unit), QStringLiteral("wg-quick@vpn.service"));
        QCOMPARE(q(restarts[0].mode), QStringLiteral("replace"));
        // orvikd is built for the members' server, and the stand-in of it is another server: the
        // renewal needs the other server's action, which the polkit stand-in grants.
        QCOMPARE(
            authorized_actions().last(),
            QStringLiteral("system-bus-name cloud.kelvane.orvik.update-wireguard-other-server"));
    }

    // orvikd wrote no error on the way, nor a sanitizer's report (those go to its log alone).
    void daemonLoggedNoError() {
        const std::string log = read_text(system_->daemon_log());
        QVERIFY2(log.find("Listening for D-Bus requests...") != std::string::npos, log.c_str());
        for (const char* sign : {" ERROR ", "runtime error:", "Sanitizer"}) {
            QVERIFY2(log.find(sign) == std::string::npos, log.c_str());
        }
    }
};

int main(int argc, char** argv) {
    return orvik::testing::run_qt_test<EndToEndTest, QCoreApplication>(argc, argv);
}
#include "end_to_end_test.moc"
