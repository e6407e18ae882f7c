// orvik-bench-inventory: the desktop's inventory and JSON reading against common tools.
//
//   detect_device          vs  `lsblk --json` plus reading /proc/cpuinfo, /proc/meminfo and
//                              /etc/os-release (what a script would run for the same facts)
//   read_json_body (owners) vs  nlohmann::json::parse of the same bytes (a DOM, no records)
//
// Prints medians [min..max] of each side and the ratio orvik/peer.

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/records.hpp"
#include "collector/detector.hpp"
#include "collector/device_info.hpp"
#include "timing.hpp"

// Declared so that posix_spawnp can hand this process's environment on to lsblk unchanged.
extern char** environ;

namespace {

using orvik::bench::Clock;
using orvik::bench::Samples;

// Samples are held in seconds and shown in milliseconds; a median of 0.0123 s with a range of
// 0.011 to 0.015 s prints as "12.30 ms [11.00..15.00]".
std::string summary(const Samples& samples) {
    return fmt::format("{:.2f} ms [{:.2f}..{:.2f}]", samples.median() * 1e3, samples.min() * 1e3,
                       samples.max() * 1e3);
}

// Runs a command with its output thrown away and waits for it.
void run_quietly(std::vector<std::string> argv) {
    // posix_spawnp wants a null-terminated array of char*; these point into the strings of argv,
    // which is taken by value, so they stay valid until the wait.
    std::vector<char*> args;
    for (auto& a : argv) {
        args.push_back(a.data());
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected, so anything the command writes to standard error still
    // reaches the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // posix_spawnp looks args[0] up on PATH, so "lsblk" needs no full path.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A start that fails throws and ends the whole benchmark through main's catch.
    if (spawned != 0) {
        throw std::runtime_error(fmt::format("cannot run {}", argv[0]));
    }
    int status = 0;
    // Waiting here puts the command's whole run inside the caller's timed round; the exit status
    // in status is not inspected.
    waitpid(pid, &status, 0);
}

// Reads the whole file as bytes; a path that cannot be opened yields an empty string, not an
// error.
std::string slurp(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a JSON array of count owner objects, each with an extra nested object; isAdmin is true
// for ids 0, 7, 14 and so on. The doubled braces are fmt's escapes for literal braces, and a count
// of 0 gives "[]".
std::string owners_body(std::size_t count) {
    std::string body = "[";
    for (std::size_t i = 0; i < count; ++i) {
        body += fmt::format(
            R"({}{{"id":{},"name":"Mitglied {}","email":"member{}@example.org","isAdmin":{},)"
            R"("profilePicture":"https://example.org/pictures/{}.png","extra":{{"a":[1,2,3]}}}})",
            i == 0 ? "" : ",", i, i, i, i % 7 == 0 ? "true" : "false", i);
    }
    return body + "]";
}

template <class F>
Samples measure(std::size_t rounds, F&& f) {
    Samples samples;
    // The warm-up call fills caches and loads code, so the first timed round is not an outlier.
    f();  // warm-up, not counted
    for (std::size_t i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        f();
        samples.seconds.push_back(orvik::bench::seconds_since(start));
    }
    return samples;
}

// The last column is the ratio of medians: 12 ms for orvik against 8 ms for the peer prints 1.50,
// so a value above 1 means orvik is slower.
void row(const char* label, const Samples& ours, const Samples& peer) {
    fmt::print("{:<30}{:<30}{:<30}{:.2f}\n", label, summary(ours), summary(peer),
               ours.median() / peer.median());
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
    const std::size_t owners = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 20000;
    try {
        // Every result's size is added to sink, so the measured work is used and cannot be
        // dropped; main returns 1 if it stays 0.
        std::size_t sink = 0;
        const auto detect = measure(rounds, [&] {
            sink += orvik::collector::to_json(orvik::collector::detect_device()).size();
        });
        const auto tools = measure(rounds, [&] {
            run_quietly({"lsblk", "--json", "--output", "NAME,VENDOR,MODEL,SIZE"});
            sink += slurp("/proc/cpuinfo").size() + slurp("/proc/meminfo").size() +
                    slurp("/etc/os-release").size();
        });

        const std::string body = owners_body(owners);
        const auto records = measure(rounds, [&] {
            auto read = orvik::api::read_owners(body);
            if (!read) {
                throw std::runtime_error(read.error().text());
            }
            sink += read->size();
        });
        // The top-level value is the array, so size() gives the owner count, matching what the
        // records side adds.
        const auto dom = measure(rounds, [&] { sink += nlohmann::json::parse(body).size(); });

        fmt::print("\norvik-bench-inventory: {} rounds per side; medians [min..max]\n\n", rounds);
        fmt::print("{:<30}{:<30}{:<30}{}\n", "", "orvik", "peer", "orvik/peer");
        row("detect_device", detect, tools);
        fmt::print("{:<30}(peer: lsblk --json + /proc/cpuinfo, /proc/meminfo, /etc/os-release)\n",
                   "");
        row(fmt::format("read_json_body, {} owners", owners).c_str(), records, dom);
        // Integer division: a body of 5000 bytes prints as 4 KiB.
        fmt::print("{:<30}(peer: nlohmann::json::parse of the same {} KiB)\n\n", "",
                   body.size() / 1024);
        return sink == 0 ? 1 : 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "orvik-bench-inventory: {}\n", e.what());
        return 1;
    }
}
