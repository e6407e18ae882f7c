// orvik-reliability: the driver of scripts/reliability.sh. It runs against a sandbox that the
// script has started (private system bus, stand-ins, the real orvikd) and appends what it counted
// to a results file, from which the script prints its summary.
//
//   orvik-reliability dbus --phase NAME --polkit allows|denies --calls KINDS [options]
//   orvik-reliability login --base-url URL --config-home DIR [options]
//   orvik-reliability login-host --base-url URL

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/unique_fd.hpp"
#include "reliability/dbus_storm.hpp"
#include "reliability/login_storm.hpp"

namespace {

// Printed after every argument error, together with exit status 2.
constexpr const char* kUsage =
    "usage:\n"
    "  orvik-reliability dbus --phase NAME --polkit allows|denies --calls KIND[,KIND...]\n"
    "      --server-url URL --token TOKEN --standins-log FILE --daemon-log FILE --results FILE\n"
    "      [--count N] [--connections N] [--deadline SECONDS]\n"
    "    KIND: well-formed, malformed, raw. Calls the daemon on DBUS_SYSTEM_BUS_ADDRESS.\n"
    "  orvik-reliability login --base-url URL --config-home DIR --results FILE\n"
    "      [--count N] [--deadline SECONDS]\n"
    "  orvik-reliability login-host --base-url URL\n";

using Arguments = std::map<std::string, std::string>;

// "--name value" pairs after the command.
bool parse(int argc, char** argv, Arguments& arguments) {
    // Pairs start at index 2, after the program name and the command. A name with no value after
    // it fails the whole parse: for example, `dbus --phase a --count` has argc 5, so at i = 4 the
    // check i + 1 >= argc is true. A repeated name keeps its last value.
    for (int i = 2; i < argc; i += 2) {
        const std::string_view name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) {
            return false;
        }
        arguments[std::string(name.substr(2))] = argv[i + 1];
    }
    return true;
}

// An empty value reads the same as an absent one, both for `has` and for `number`.
std::string take(const Arguments& arguments, const std::string& name,
                 const std::string& fallback = {}) {
    const auto found = arguments.find(name);
    return found == arguments.end() ? fallback : found->second;
}

std::size_t number(const Arguments& arguments, const std::string& name, std::size_t fallback) {
    const auto text = take(arguments, name);
    // std::stoul throws on text that does not start with a number, and `main` turns that into exit
    // status 1.
    return text.empty() ? fallback : std::stoul(text);
}

// Only the first missing name is reported. An option given as an empty string counts as missing.
bool has(const Arguments& arguments, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (take(arguments, name).empty()) {
            std::cerr << "orvik-reliability: --" << name << " is missing\n" << kUsage;
            return false;
        }
    }
    return true;
}

int run_dbus(const Arguments& arguments) {
    using namespace orvik::reliability;
    if (!has(arguments, {"phase", "polkit", "calls", "server-url", "token", "standins-log",
                         "daemon-log", "results"})) {
        return 2;
    }
    // /dev/null, held open for the calls that carry a file descriptor.
    const orvik::UniqueFd null_file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    const auto server_url = take(arguments, "server-url");
    const auto token = take(arguments, "token");
    StormOptions options;
    options.phase = take(arguments, "phase");
    // Any value other than "denies" selects allows.
    options.polkit = take(arguments, "polkit") == "denies" ? Polkit::denies : Polkit::allows;
    options.calls = number(arguments, "count", options.calls);
    options.connections = number(arguments, "connections", options.connections);
    options.deadline = std::chrono::seconds(number(arguments, "deadline", 300));
    options.standins_log = take(arguments, "standins-log");
    options.daemon_log = take(arguments, "daemon-log");
    options.results = take(arguments, "results");
    // The trailing comma lets the loop find the last kind. For example, "well-formed,raw" becomes
    // "well-formed,raw,", which yields "well-formed", then "raw", then an empty string with no
    // comma, which ends the loop. A repeated kind adds its calls twice, and an empty entry such as
    // the one in "a,,b" is rejected as unknown.
    std::string kinds = take(arguments, "calls") + ",";
    for (std::size_t at; (at = kinds.find(',')) != std::string::npos; kinds.erase(0, at + 1)) {
        const auto kind = kinds.substr(0, at);
        std::vector<CallKind> more;
        if (kind == "well-formed") {
            more = well_formed_calls(server_url, token);
        } else if (kind == "malformed") {
            more = malformed_calls(token, null_file.get());
        } else if (kind == "raw") {
            more = raw_calls(server_url, token);
        } else {
            std::cerr << "orvik-reliability: unknown kind of calls " << kind << "\n" << kUsage;
            return 2;
        }
        options.kinds.insert(options.kinds.end(), more.begin(), more.end());
    }
    // Status 0 means the storm passed and 1 means it failed; 2 is kept for usage errors.
    return run_storm(options) ? 0 : 1;
}

int run_login(const Arguments& arguments, const char* self) {
    using namespace orvik::reliability;
    if (!has(arguments, {"base-url", "config-home", "results"})) {
        return 2;
    }
    LoginStormOptions options;
    // The path of the running binary, so the login host child runs this same executable whatever
    // the working directory is.
    options.self = std::filesystem::read_symlink("/proc/self/exe").string();
    if (options.self.empty()) {
        options.self = self;
    }
    options.base_url = take(arguments, "base-url");
    options.config_home = take(arguments, "config-home");
    options.requests = number(arguments, "count", options.requests);
    options.deadline = std::chrono::seconds(number(arguments, "deadline", 300));
    options.results = take(arguments, "results");
    return run_login_storm(options) ? 0 : 1;
}

}  // namespace

// Without a command there is nothing to dispatch on.
int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << kUsage;
        return 2;
    }
    const std::string_view command = argv[1];
    Arguments arguments;
    // `parse` skips argv[1], so the command is read separately above.
    if (!parse(argc, argv, arguments)) {
        std::cerr << kUsage;
        return 2;
    }
    try {
        if (command == "dbus") {
            return run_dbus(arguments);
        }
        if (command == "login") {
            return run_login(arguments, argv[0]);
        }
        // An unknown command, or a login-host without --base-url, falls through to the usage text
        // with status 2.
        if (command == "login-host" && has(arguments, {"base-url"})) {
            return orvik::reliability::run_login_host(take(arguments, "base-url"));
        }
    } catch (const std::exception& e) {
        std::cerr << "orvik-reliability: " << e.what() << "\n";
        return 1;
    }
    std::cerr << kUsage;
    return 2;
}
