// orvik-bench-idle: what orvik-desktop's pages cost while nobody touches them. Each page is
// opened in a real window with sample data and, once its content is there, the processor time of
// the program is taken over ten seconds, side by side with a plain Qt Quick window (a process of
// its own, started first) over the same ten seconds.
//
//   orvik-bench-idle PLAIN_WINDOW [SECONDS]
//
// The pages run in the page tests' environment (temporary home, private buses, the run time),
// with the members' server stand-in orvik-server-standin and a stand-in of the daemon's package
// object that lists a few updates. Meant for an X server (scripts/bench.sh runs it under Xvfb in
// KDE's style). The figures are in percent of one processor; frames are those the window drew.

#include <QtQuickTest/quicktest.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QEventLoop>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QSize>
#include <QString>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/pacman_records.hpp"
#include "http/libcurl_setup.hpp"
#include "pacman_standin.hpp"
#include "page_fixture.hpp"

extern char** environ;

namespace {

using orvik::testing::PageFixture;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "idle-token";
const QSize kWindowSize(1280, 800);
// How long the peer may take to show its first frame.
constexpr std::chrono::seconds kPeerStart{30};

struct StepFailed {
    std::string what;
};

void require(bool condition, const std::string& what) {
    if (!condition) {
        throw StepFailed{what};
    }
}

// Processor time (user and system) of the calling process, all threads, in seconds.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Processor time (user and system) of process `pid`, all threads, in seconds.
double cpu_seconds_of(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses: the fields follow the last ')'.
    const auto end = text.rfind(')');
    require(end != std::string::npos, "cannot read the peer's /proc/PID/stat");
    std::istringstream fields(text.substr(end + 2));
    std::string field;
    double ticks = 0.0;
    // Fields 3.. follow; utime and stime are fields 14 and 15.
    for (int number = 3; number <= 15 && fields >> field; ++number) {
        if (number == 14 || number == 15) {
            ticks += std::strtod(field.c_str(), nullptr);
        }
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The plain Qt Quick window, running beside the pages for the whole benchmark. Its standard
// error carries Qt's render-loop timing; the first "rendered" line marks its first frame, and a
// thread drains the rest so that it never waits on a full pipe.
class Peer {
public:
    explicit Peer(const std::string& program) {
        int fds[2];
        require(pipe(fds) == 0, "pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::string path = program;
        char* argv[] = {path.data(), nullptr};
        std::vector<std::string> storage{"QT_LOGGING_RULES=qt.scenegraph.time.renderloop=true"};
        std::vector<char*> env{storage.front().data()};
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::string_view(*entry).starts_with("QT_LOGGING_RULES=")) {
                continue;
            }
            env.push_back(*entry);
        }
        env.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        if (spawned != 0) {
            close(fds[0]);
            throw StepFailed{"cannot start " + program};
        }
        err_ = fdopen(fds[0], "r");
        std::promise<bool> shown;
        auto first_frame = shown.get_future();
        drain_ = std::thread([this, shown = std::move(shown)]() mutable {
            char buffer[4096];
            bool seen = false;
            while (std::fgets(buffer, sizeof buffer, err_) != nullptr) {
                if (!seen && std::string_view(buffer).find("rendered") != std::string_view::npos) {
                    seen = true;
                    shown.set_value(true);
                }
            }
            if (!seen) {
                shown.set_value(false);
            }
        });
        if (first_frame.wait_for(kPeerStart) != std::future_status::ready || !first_frame.get()) {
            stop();
            throw StepFailed{program + " showed no frame"};
        }
    }
    ~Peer() { stop(); }

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    [[nodiscard]] double cpu_seconds() const { return cpu_seconds_of(pid_); }

private:
    void stop() noexcept {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            pid_ = 0;
        }
        if (drain_.joinable()) {
            drain_.join();
        }
        if (err_ != nullptr) {
            std::fclose(err_);
            err_ = nullptr;
        }
    }

    pid_t pid_ = 0;
    FILE* err_ = nullptr;
    std::thread drain_;
};

struct Figures {
    std::string page;
    double orvik_percent = 0.0;
    double peer_percent = 0.0;
    double frames_per_second = 0.0;
};

class IdleBench {
public:
    IdleBench(const std::string& peer_program, std::chrono::seconds span)
        : peer_(peer_program), span_(span), pacman_(fixture_.system_bus()) {
        pacman_.answer_listing({
            {"linux", "6.6.8.arch1-1", "The Linux kernel and modules"},
            {"firefox", "121.0-1", "Standalone web browser from mozilla.org"},
            {"mesa", "1:23.3.2-1", "An open-source implementation of the OpenGL specification"},
            {"systemd", "255.2-2", "system and service manager"},
        });
    }

    std::vector<Figures> run() {
        server_url_ = fixture_.start_server_standin(ORVIK_SERVER_STANDIN_PATH, {"--token", kToken});
        require(!server_url_.empty(), "orvik-server-standin did not start");
        write_desktop_settings();

        require(fixture_.store_login("", ""), "cannot write the settings file");
        load();
        require(fixture_.wait_shown("loginCard") && fixture_.wait_shown("updateCard"),
                "main page (logged out)");
        measure("main page, logged out");
        require(fixture_.trigger_action("loginAction"), "login action");
        require(fixture_.wait_shown("LoginPage") && fixture_.wait_shown("loginMessage"),
                "login page");
        measure("login page");

        require(fixture_.store_login(server_url_, kToken), "cannot write the settings file");
        load();
        require(fixture_.wait_shown("orvikCard") && fixture_.wait_shown("twoFactorCard"),
                "main page (logged in)");
        measure("main page, logged in");
        require(fixture_.trigger_action("updateAction"), "updates action");
        require(fixture_.wait_shown("UpdatesPage"), "updates page");
        require(PageFixture::wait_for_property(fixture_.find("packageList"), "count", 4),
                "the listed updates");
        measure("Updates");
        require(fixture_.trigger_action("orvikAction"), "devices action");
        require(fixture_.wait_shown("OrvikPage"), "device page");
        require(PageFixture::wait_until([this] { return fixture_.shown_count("deviceCard") >= 4; }),
                "device cards");
        measure("Meine Geräte");
        require(fixture_.trigger_action("twoFactorAction"), "two-factor action");
        require(fixture_.wait_shown("TwoFactorPage"), "two-factor page");
        require(
            PageFixture::wait_until([this] { return fixture_.shown_count("sharedGroup") >= 1; }),
            "shared codes");
        measure("Zwei-Faktor Codes");
        // Back to a page without codes: the two-factor page stays in the pool.
        require(fixture_.trigger_action("orvikAction"), "devices action");
        require(fixture_.wait_shown("OrvikPage"), "device page again");
        measure("Meine Geräte, codes pooled");
        return std::move(figures_);
    }

private:
    // The Breeze icons, as a Plasma user has them; read when Kirigami's KDE style starts.
    void write_desktop_settings() {
        std::filesystem::create_directories(fixture_.config_home());
        std::ofstream settings(fixture_.config_home() / "kdeglobals");
        settings << "[Icons]\nTheme=breeze\n";
        settings.close();
        require(settings.good(), "cannot write kdeglobals");
    }

    void load() {
        require(fixture_.load(QString::fromUtf8(orvik::testing::kMainAppDocument), kWindowSize),
                "MainApp.qml did not load");
    }

    // Lets the page settle (layout done, the transitions of Kirigami's page row run out), then
    // takes both processes' processor time over the span while the event loop runs.
    void measure(const std::string& page) {
        QQuickWindow* window = fixture_.window();
        require(window != nullptr, "no window");
        require(QQuickTest::qWaitForPolish(window, 10'000), "layout of " + page);
        run_event_loop(std::chrono::seconds(1));

        int frames = 0;
        const auto connection =
            QObject::connect(window, &QQuickWindow::frameSwapped, [&frames] { ++frames; });
        const double own_before = own_cpu_seconds();
        const double peer_before = peer_.cpu_seconds();
        const auto start = Clock::now();
        run_event_loop(span_);
        const double wall = std::chrono::duration<double>(Clock::now() - start).count();
        const double own = own_cpu_seconds() - own_before;
        const double peer = peer_.cpu_seconds() - peer_before;
        QObject::disconnect(connection);
        figures_.push_back({page, 100.0 * own / wall, 100.0 * peer / wall, frames / wall});
        std::fprintf(stderr, "orvik-bench-idle: %s measured\n", page.c_str());
    }

    // Runs the event loop for `span`: the measurement itself, not a wait for an event.
    static void run_event_loop(std::chrono::milliseconds span) {
        QEventLoop loop;
        QTimer::singleShot(span, &loop, &QEventLoop::quit);
        loop.exec();
    }

    Peer peer_;
    std::chrono::seconds span_;
    PageFixture fixture_{PageFixture::Options{.log_filter = ""}};
    orvik::testing::PacmanStandIn pacman_;
    std::string server_url_;
    std::vector<Figures> figures_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: orvik-bench-idle PLAIN_WINDOW [SECONDS]\n");
        return 2;
    }
    const auto span = std::chrono::seconds(argc == 3 ? std::strtoul(argv[2], nullptr, 10) : 10);
    // Before Qt or the page fixture's run time start a thread.
    const auto libcurl = orvik::http::LibcurlSetup::create();
    if (!libcurl) {
        std::fprintf(stderr, "orvik-bench-idle: %s\n", libcurl.error().debug_line().c_str());
        return 1;
    }
    QApplication application(argc, argv);
    // The pointer rests in the screen's corner, away from the window, so no item is hovered.
    if (QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
        QCursor::setPos(screen, screen->geometry().bottomRight());
    }
    try {
        const auto figures = IdleBench(argv[1], span).run();
        fmt::print(
            "\norvik-bench-idle: processor time over {} s after each page loaded, in % of "
            "one processor\n\n",
            span.count());
        fmt::print("{:<30}{:>16}{:>24}{:>16}\n", "", "orvik-desktop", "plain Qt Quick window",
                   "frames/s");
        for (const Figures& row : figures) {
            fmt::print("{:<30}{:>15.1f}%{:>23.1f}%{:>16.1f}\n", row.page, row.orvik_percent,
                       row.peer_percent, row.frames_per_second);
        }
        fmt::print("\n");
    } catch (const StepFailed& failed) {
        std::fprintf(stderr, "orvik-bench-idle: %s\n", failed.what.c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "orvik-bench-idle: %s\n", error.what());
        return 1;
    }
    return 0;
}
