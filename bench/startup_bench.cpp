// orvik-bench-startup: how long orvik-desktop takes from process start to the first frame of its
// main window, and its resident memory then, against a plain Qt Quick window of the same Qt.
//
//   orvik-bench-startup ROUNDS ORVIK_DESKTOP PLAIN_WINDOW
//
// Needs a display (scripts/bench.sh starts Xvfb). Both programs run with Qt's render-loop timing
// messages switched on; the first "rendered" line on standard error marks the first frame.
// orvik-desktop runs in KDE's Qt Quick Controls style, as a Plasma user starts it (its icons are
// KDE's, Breeze); the plain window keeps Qt's default style.

#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "timing.hpp"

extern char** environ;

namespace {

using orvik::bench::Clock;
using orvik::bench::Samples;

struct Round {
    double seconds = 0.0;
    double rss_mib = 0.0;
};

double resident_mib(pid_t pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;  // kB
        }
    }
    return 0.0;
}

Round run_once(const std::string& program, char** env) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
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

    Round round;
    FILE* err = fdopen(pipe_fds[0], "r");
    char buffer[4096];
    bool seen = false;
    while (std::fgets(buffer, sizeof buffer, err) != nullptr) {
        if (std::string_view(buffer).find("rendered") != std::string_view::npos) {
            round.seconds = orvik::bench::seconds_since(start);
            round.rss_mib = resident_mib(pid);
            seen = true;
            break;
        }
    }
    kill(pid, SIGTERM);
    std::fclose(err);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!seen) {
        throw std::runtime_error(fmt::format("{} showed no frame", program));
    }
    return round;
}

struct Side {
    Samples seconds;
    Samples rss;
};

// "<median> <unit> [<min>..<max>]" of the samples times `scale`.
std::string summary(const Samples& samples, double scale, const char* unit) {
    return fmt::format("{:.1f} {} [{:.1f}..{:.1f}]", samples.median() * scale, unit,
                       samples.min() * scale, samples.max() * scale);
}

// One line of the table: both sides and their ratio.
void row(const char* label, const Samples& orvik, const Samples& plain, double scale,
         const char* unit) {
    fmt::print("{:<26}{:<32}{:<32}{:.2f}\n", label, summary(orvik, scale, unit),
               summary(plain, scale, unit), orvik.median() / plain.median());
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

Side measure(const std::string& program, std::size_t rounds, Environment& env) {
    Side side;
    run_once(program, env.get());  // warm the file cache, not counted
    for (std::size_t i = 0; i < rounds; ++i) {
        const Round r = run_once(program, env.get());
        side.seconds.seconds.push_back(r.seconds);
        side.rss.seconds.push_back(r.rss_mib);
    }
    return side;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        fmt::print(stderr, "usage: orvik-bench-startup ROUNDS ORVIK_DESKTOP PLAIN_WINDOW\n");
        return 2;
    }
    const std::size_t rounds = std::strtoul(argv[1], nullptr, 10);
    // Frame timing from Qt's render loops; orvik-desktop forwards it into its own log.
    setenv("QT_LOGGING_RULES", "qt.scenegraph.time.renderloop=true", 1);
    setenv("ORVIK_LOG", "qt.scenegraph.time.renderloop=debug", 1);
    try {
        Environment kde_look({"QT_QUICK_CONTROLS_STYLE=org.kde.desktop"});
        Environment as_it_is({});
        const Side orvik = measure(argv[2], rounds, kde_look);
        const Side plain = measure(argv[3], rounds, as_it_is);
        fmt::print("\norvik-bench-startup: {} rounds per side; medians [min..max]\n\n", rounds);
        fmt::print("{:<26}{:<32}{:<32}{}\n", "", "orvik-desktop", "plain Qt Quick window",
                   "orvik/plain");
        row("start to first frame", orvik.seconds, plain.seconds, 1e3, "ms");
        row("resident memory then", orvik.rss, plain.rss, 1.0, "MiB");
        fmt::print("\n");
    } catch (const std::exception& e) {
        fmt::print(stderr, "orvik-bench-startup: {}\n", e.what());
        return 1;
    }
    return 0;
}
