// orvik-bench-startup: how long orvik-desktop takes from process start to the first frame of its
// main window, its resident memory and its threads then, against a minimal Kirigami application
// window with one page (the floor any Kirigami program stands on) and a plain Qt Quick window of
// the same Qt.
//
//   orvik-bench-startup ROUNDS ORVIK_DESKTOP KIRIGAMI_WINDOW PLAIN_WINDOW
//
// Needs a display (scripts/bench.sh starts Xvfb). The programs run in turn, one round of each
// after the other, so that a slower moment of the machine falls on all of them alike. Each runs
// with Qt's render-loop timing messages switched on; the first "rendered" line on standard error
// marks the first frame. orvik-desktop starts logged out and logged in (a stored login for a
// server on the loopback that answers nothing), each from a home of its own; it and the Kirigami
// window run in KDE's Qt Quick Controls style, as a Plasma user starts them; the plain window
// keeps Qt's default style. A start that shows no frame within the time limit is ended and
// counted; the benchmark then fails.

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "timing.hpp"

extern char** environ;

namespace {

using orvik::bench::Clock;
using orvik::bench::Samples;

// The longest a start may take to show its first frame.
constexpr std::chrono::seconds kFrameTimeLimit{30};
// Targets of orvik-desktop's logged-out start against the Kirigami floor.
constexpr double kFrameTarget = 1.15;
constexpr double kMemoryTarget = 1.05;

struct Round {
    double seconds = 0.0;
    double rss_mib = 0.0;
    double threads = 0.0;
};

// A field of /proc/PID/status ("VmRSS:", "Threads:") as a number, 0 when missing.
double status_field(pid_t pid, std::string_view name) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name)) {
            return std::strtod(line.c_str() + name.size(), nullptr);
        }
    }
    return 0.0;
}

// Reads `fd` line by line until a line holds "rendered" or the deadline passes.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}

    bool wait_for_frame(Clock::time_point deadline) {
        for (;;) {
            if (buffer_.find("rendered") != std::string::npos) {
                return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                return false;
            }
            pollfd entry{.fd = fd_, .events = POLLIN, .revents = 0};
            if (poll(&entry, 1, static_cast<int>(left.count())) <= 0) {
                continue;  // the deadline is checked again
            }
            char chunk[4096];
            const ssize_t got = read(fd_, chunk, sizeof chunk);
            if (got <= 0) {
                return false;  // the program ended
            }
            buffer_.append(chunk, static_cast<std::size_t>(got));
            // Keep only the unfinished last line.
            if (const auto newline = buffer_.rfind('\n');
                newline != std::string::npos && buffer_.find("rendered") == std::string::npos) {
                buffer_.erase(0, newline + 1);
            }
        }
    }

private:
    int fd_;
    std::string buffer_;
};

// One start of `program`: the round's figures, or nothing when it showed no frame in time.
std::optional<Round> run_once(const std::string& program, char** env) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    const auto start = Clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        throw std::runtime_error(fmt::format("cannot start {}", program));
    }

    std::optional<Round> round;
    LineReader reader(pipe_fds[0]);
    if (reader.wait_for_frame(start + kFrameTimeLimit)) {
        round = Round{.seconds = orvik::bench::seconds_since(start),
                      .rss_mib = status_field(pid, "VmRSS:") / 1024.0,  // kB
                      .threads = status_field(pid, "Threads:")};
    }
    kill(pid, SIGTERM);
    close(pipe_fds[0]);
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) {
        // A program that does not end on SIGTERM within the limit is killed.
        const auto deadline = Clock::now() + kFrameTimeLimit;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            pollfd none{.fd = -1, .events = 0, .revents = 0};
            poll(&none, 0, 10);
        }
    }
    return round;
}

// The environment of this process with `extra` ("NAME=value") in front, for posix_spawn.
class Environment {
public:
    explicit Environment(std::vector<std::string> extra) : entries_(std::move(extra)) {
        for (std::string& entry : entries_) {
            pointers_.push_back(entry.data());
        }
        for (char** entry = environ; *entry != nullptr; ++entry) {
            pointers_.push_back(*entry);
        }
        pointers_.push_back(nullptr);
    }
    char** get() noexcept { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// A home of its own for one side: XDG directories below a temporary directory, with the stored
// login when one is given. Removed with the object.
class Home {
public:
    Home(const std::string& name, std::optional<std::string> login) {
        const std::string pattern =
            (std::filesystem::temp_directory_path() / ("orvik-bench-" + name + "-XXXXXX")).string();
        std::vector<char> writable(pattern.begin(), pattern.end());
        writable.push_back('\0');
        if (mkdtemp(writable.data()) == nullptr) {
            throw std::runtime_error("cannot make a temporary home");
        }
        path_ = writable.data();
        std::filesystem::create_directories(path_ / "config");
        std::filesystem::create_directories(path_ / "state");
        if (login) {
            std::ofstream settings(path_ / "config" / "orvikrc");
            settings << "[server]\nhost=" << *login << "\ntoken=bench-token\n";
        }
    }
    ~Home() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;

    [[nodiscard]] std::vector<std::string> variables() const {
        return {"HOME=" + path_.string(), "XDG_CONFIG_HOME=" + (path_ / "config").string(),
                "XDG_STATE_HOME=" + (path_ / "state").string()};
    }

private:
    std::filesystem::path path_;
};

struct Side {
    std::string label;
    std::string program;
    Environment env;
    Samples seconds;
    Samples rss;
    Samples threads;
    std::size_t failed = 0;
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// "<median> <unit> [<min>..<max>]" of the samples times `scale`.
std::string summary(const Samples& samples, double scale, const char* unit) {
    return fmt::format("{:.1f} {} [{:.1f}..{:.1f}]", samples.median() * scale, unit,
                       samples.min() * scale, samples.max() * scale);
}

double ratio(const Samples& side, const Samples& floor) {
    return floor.median() > 0.0 ? side.median() / floor.median() : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        fmt::print(
            stderr,
            "usage: orvik-bench-startup ROUNDS ORVIK_DESKTOP KIRIGAMI_WINDOW PLAIN_WINDOW\n");
        return 2;
    }
    const std::size_t rounds = std::strtoul(argv[1], nullptr, 10);
    // Frame timing from Qt's render loops; orvik-desktop forwards it into its own log.
    setenv("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true", 1);
    setenv("ORVIK_LOG", "qt.scenegraph.time.renderloop=debug", 1);
    try {
        const std::vector<std::string> kde_look{"QT_QUICK_CONTROLS_STYLE=org.kde.desktop"};
        // Nothing listens on the discard port of the loopback: every request fails at once.
        const Home logged_out("logged-out", std::nullopt);
        const Home logged_in("logged-in", "http://127.0.0.1:9");
        const Home floor_home("kirigami", std::nullopt);
        const Home plain_home("plain", std::nullopt);
        std::vector<Side> sides;
        sides.reserve(4);
        sides.push_back({"orvik-desktop, logged out",
                         argv[2],
                         Environment(joined(kde_look, logged_out.variables())),
                         {},
                         {},
                         {},
                         0});
        sides.push_back({"orvik-desktop, logged in",
                         argv[2],
                         Environment(joined(kde_look, logged_in.variables())),
                         {},
                         {},
                         {},
                         0});
        sides.push_back({"Kirigami window (floor)",
                         argv[3],
                         Environment(joined(kde_look, floor_home.variables())),
                         {},
                         {},
                         {},
                         0});
        sides.push_back(
            {"plain Qt Quick window", argv[4], Environment(plain_home.variables()), {}, {}, {}, 0});

        // One start of each warms the file cache; not counted.
        for (Side& side : sides) {
            run_once(side.program, side.env.get());
        }
        for (std::size_t i = 0; i < rounds; ++i) {
            for (Side& side : sides) {
                const auto round = run_once(side.program, side.env.get());
                if (!round) {
                    ++side.failed;
                    fmt::print(stderr, "orvik-bench-startup: {} showed no frame within {} s\n",
                               side.label, kFrameTimeLimit.count());
                    continue;
                }
                side.seconds.seconds.push_back(round->seconds);
                side.rss.seconds.push_back(round->rss_mib);
                side.threads.seconds.push_back(round->threads);
            }
        }

        const Side& floor = sides[2];
        fmt::print(
            "\norvik-bench-startup: {} rounds, interleaved; medians [min..max]; ratios "
            "against the Kirigami window\n\n",
            rounds);
        fmt::print("{:<28}{:<28}{:>7}{:<28}{:>7}{:>10}\n", "", "start to first frame", "ratio",
                   "  resident memory then", "ratio", "threads");
        std::size_t failed = 0;
        for (const Side& side : sides) {
            fmt::print("{:<28}{:<28}{:>7.2f}  {:<26}{:>7.2f}{:>10.0f}\n", side.label,
                       summary(side.seconds, 1e3, "ms"), ratio(side.seconds, floor.seconds),
                       summary(side.rss, 1.0, "MiB"), ratio(side.rss, floor.rss),
                       side.threads.median());
            failed += side.failed;
        }
        const double frame = ratio(sides[0].seconds, floor.seconds);
        const double memory = ratio(sides[0].rss, floor.rss);
        fmt::print(
            "\nlogged out against the floor: first frame {:.2f} (target {:.2f}), memory "
            "{:.2f} (target {:.2f})\n",
            frame, kFrameTarget, memory, kMemoryTarget);
        if (failed > 0) {
            fmt::print(stderr, "orvik-bench-startup: {} starts showed no frame\n", failed);
            return 1;
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "orvik-bench-startup: {}\n", e.what());
        return 1;
    }
    return 0;
}
