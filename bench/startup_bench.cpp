// orvik-bench-startup: how long orvik-desktop takes from process start to the first frame of its
// main window, and its resident memory then, against a plain Qt Quick window of the same Qt.
//
//   orvik-bench-startup ROUNDS ORVIK_DESKTOP PLAIN_WINDOW
//
// Needs a display (scripts/bench.sh starts Xvfb). Both programs run with Qt's render-loop timing
// messages switched on; the first "rendered" line on standard error marks the first frame.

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

Round run_once(const std::string& program) {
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
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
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

Side measure(const std::string& program, std::size_t rounds) {
    Side side;
    run_once(program);  // warm the file cache, not counted
    for (std::size_t i = 0; i < rounds; ++i) {
        const Round r = run_once(program);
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
        const Side orvik = measure(argv[2], rounds);
        const Side plain = measure(argv[3], rounds);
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
