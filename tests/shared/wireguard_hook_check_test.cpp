#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "wireguard/hook_check.hpp"

namespace orvik::wireguard {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

TEST(WireguardHookCheck, KeysAreReadAsWgQuickReadsThem) {
    const struct {
        std::string line;
        std::string key;
    } cases[] = {
        {"PostUp = x", "PostUp"},
        {"  preup=touch /tmp/x", "preup"},
        {"PREDOWN\t= x", "PREDOWN"},
        {"PostUp = x\r", "PostUp"},
        {"\v\fPostDown\r\t= x", "PostDown"},
        // No "=": wg-quick takes the whole line as the key.
        {" PostUp ", "PostUp"},
        // The comment is cut first, so a "=" behind it does not count.
        {"DNS # = x", "DNS"},
        {"# PostUp = x", ""},
        {"DNS = 1.1.1.1 # PostUp = x", "DNS"},
        // wg-quick reads in the C locale: other characters stay part of the key.
        {"Post Up = x", "Post Up"},
        {"\u3000PostUp = x", "\u3000PostUp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wg_quick_key(c.line), c.key) << c.line;
    }
}

// Configurations, whether the check refuses them, and whether wg-quick would run a hook of theirs.
struct HookCase {
    std::string config;
    bool refused;
    bool runs_a_hook;
};

const HookCase kHookCases[] = {
    {"[Interface]\nPrivateKey = k\nAddress = 10.0.0.2/32\n", false, false},
    {"[Interface]\nPostUp = iptables -A x\n", true, true},
    {"[Interface]\n  preup=touch /tmp/x\n", true, true},
    {"[Interface]\nPREDOWN\t= x\n", true, true},
    // Refused in any section, although wg-quick runs hooks only from [Interface].
    {"[Peer]\nPostDown = x\n", true, false},
    {"[Interface]\n# PostUp = commented out\n", false, false},
    {"[Interface]\nDNS = 1.1.1.1 # PostUp = x\n", false, false},
    {"[Interface]\nPostUpX = x\n", false, false},
    {"[Interface]\r\nPostUp = x\r\n", true, true},
    {"[Interface]\n\v\fPostUp\f= x\n", true, true},
    {"[Interface]\nPostUp", true, true},
    {"[Interface]\n\u3000PostUp = touch /tmp/x\n", false, false},
    // bash's `read` drops NUL bytes: each of these reads as PreUp or PostUp.
    {"[Interface]\nPre\0Up = touch /tmp/x\n"s, true, true},
    {"[Interface]\n\0PostUp = touch /tmp/x\n"s, true, true},
    {"[Interface]\nPostUp\0 = touch /tmp/x\n"s, true, true},
    // A NUL byte anywhere makes the file something other than text.
    {"[Interface]\nPrivateKey = k\0\n"s, true, false},
};

TEST(WireguardHookCheck, RefusesConfigurationsThatRunCommands) {
    for (const auto& c : kHookCases) {
        EXPECT_EQ(!refuse_hook_commands(c.config).has_value(), c.refused) << c.config;
    }
}

// The table's claims about wg-quick, checked against the real wg-quick's own parser.
TEST(WireguardHookCheck, WgQuickRunsWhatTheTableSays) {
    constexpr const char* kWgQuick = "/usr/bin/wg-quick";
    if (!fs::exists(kWgQuick)) {
        GTEST_SKIP() << "wg-quick is not installed";
    }
    const auto dir = fs::temp_directory_path() / ("orvik-wg-quick-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const auto file = dir / "wg0.conf";
    for (const auto& c : kHookCases) {
        {
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << c.config;
        }
        fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
        // parse_options as wg-quick defines it, in wg-quick's own settings; prints the hooks.
        const std::string command =
            "bash -c 'export LC_ALL=C; shopt -s extglob; "
            "eval \"$(sed -n \"/^parse_options() {/,/^}/p\" \"$0\")\"; parse_options \"$1\"; "
            "echo $(( ${#PRE_UP[@]} + ${#POST_UP[@]} + ${#PRE_DOWN[@]} + ${#POST_DOWN[@]} ))' " +
            std::string(kWgQuick) + " " + file.string() + " 2>/dev/null";
        const auto close = [](FILE* f) { ::pclose(f); };
        std::unique_ptr<FILE, decltype(close)> pipe(::popen(command.c_str(), "r"), close);
        ASSERT_TRUE(pipe);
        char buffer[32] = {};
        ASSERT_NE(std::fgets(buffer, sizeof buffer, pipe.get()), nullptr) << c.config;
        EXPECT_EQ(std::atoi(buffer) > 0, c.runs_a_hook) << c.config;
        EXPECT_TRUE(!c.runs_a_hook || c.refused) << c.config;
    }
    fs::remove_all(dir);
}

TEST(WireguardHookCheck, RefusalSaysWhy) {
    EXPECT_EQ(refuse_hook_commands("[Interface]\n  postUp = x\n").error().text(),
              "Refusing the downloaded Wireguard config: it sets postUp, which would run "
              "commands as root");
    EXPECT_EQ(refuse_hook_commands("Pre\0Up = x"s).error().text(),
              "Refusing the downloaded Wireguard config: it holds a NUL byte, which is not text");
}

}  // namespace
}  // namespace orvik::wireguard
