// The kinds of calls of the D-Bus phases and what each must get.

#include <string>
#include <utility>
#include <vector>

#include "reliability/dbus_storm.hpp"

namespace orvik::reliability {
namespace {

// Answer labels that a call's outcome is matched against; the answer sets of each CallKind hold
// these strings.
const std::string kServed = "served";
const std::string kNoReply = "no reply asked";
const std::string kDroppedByBus = "dropped by the bus";

// refusal("X") yields "refused X", the label for a reply that carries D-Bus error X.
std::string refusal(const char* name) {
    return std::string("refused ") + name;
}

const std::string kInvalidArgs = refusal("org.freedesktop.DBus.Error.InvalidArgs");
const std::string kUnknownMethod = refusal("org.freedesktop.DBus.Error.UnknownMethod");
const std::string kUnknownObject = refusal("org.freedesktop.DBus.Error.UnknownObject");
const std::string kUnknownInterface = refusal("org.freedesktop.DBus.Error.UnknownInterface");
const std::string kUnknownProperty = refusal("org.freedesktop.DBus.Error.UnknownProperty");
const std::string kAccessDenied = refusal("org.freedesktop.DBus.Error.AccessDenied");
const std::string kFailed = refusal("org.freedesktop.DBus.Error.Failed");
const std::string kInconsistentMessage = refusal("org.freedesktop.DBus.Error.InconsistentMessage");

// 1048576 bytes.
constexpr std::size_t kMiB = 1024 * 1024;

using Body = std::function<int(sd_bus_message*)>;

// Reserves the full length once; a times of 0 gives an empty string, and repeat("ab", 3) gives
// "ababab".
std::string repeat(const std::string& text, std::size_t times) {
    std::string result;
    result.reserve(text.size() * times);
    for (std::size_t i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

Body configuration(std::string host, std::string token) {
    // Moves the strings into the lambda, so the body stays valid after the caller's arguments are
    // gone and can run for every call of the kind. It appends a single struct argument with
    // signature (ss).
    return [host = std::move(host), token = std::move(token)](sd_bus_message* m) {
        return sd_bus_message_append(m, "(ss)", host.c_str(), token.c_str());
    };
}

Body strings(std::vector<std::string> values) {
    // Appends each value as its own top-level string argument, so {host, token} gives signature ss
    // rather than (ss); several malformed calls rely on exactly that.
    return [values = std::move(values)](sd_bus_message* m) {
        for (const auto& value : values) {
            // Stops at the first negative sd-bus return and hands it back; 0 means every value was
            // appended.
            if (const int r = sd_bus_message_append_basic(m, 's', value.c_str()); r < 0) {
                return r;
            }
        }
        return 0;
    };
}

// A call of `member` with `body`, answered with one of `answers` whatever polkit would say.
CallKind refused_call(std::string label, const char* path, const char* interface,
                      const char* member, Body body, std::set<std::string> answers) {
    CallKind kind;
    kind.label = std::move(label);
    kind.path = path;
    kind.interface = interface;
    kind.member = member;
    kind.body = std::move(body);
    // The copy must come before the move on the next line; swapping the two would fill
    // when_allowed from a moved-from set.
    kind.when_allowed = answers;
    kind.when_denied = std::move(answers);
    return kind;
}

// A call of one of the daemon's three methods that polkit is asked about.
CallKind method_call(std::string label, const char* path, const char* interface, const char* member,
                     Body body, std::set<std::string> when_allowed) {
    // Starts from refused_call so that a denied call expects AccessDenied, then replaces the
    // answers expected when polkit allows the call.
    CallKind kind =
        refused_call(std::move(label), path, interface, member, std::move(body), {kAccessDenied});
    kind.when_allowed = std::move(when_allowed);
    // Marks the kind as one whose outcome depends on polkit's answer.
    kind.asks_polkit = true;
    return kind;
}

CallKind without_reply(CallKind kind) {
    // Everything else is kept, weight and at_most included; with no reply there is nothing to tell
    // apart, so both outcomes become kNoReply.
    kind.label += ", no reply";
    kind.no_reply = true;
    kind.when_allowed = {kNoReply};
    kind.when_denied = {kNoReply};
    return kind;
}

CallKind weighted(CallKind kind, int weight) {
    // Takes the kind by value, so the caller's copy keeps its own weight.
    kind.weight = weight;
    return kind;
}

// A call of a few MiB: a handful of them per phase.
constexpr std::size_t kHugeCalls = 4;

CallKind huge(CallKind kind) {
    // Caps the kind at kHugeCalls, that is 4 calls per phase.
    kind.at_most = kHugeCalls;
    return kind;
}

// Calls on kWireguardPath and kWireguardInterface whose expected answer does not depend on polkit.
CallKind wireguard(std::string label, Body body, std::set<std::string> answers) {
    return refused_call(std::move(label), kWireguardPath, kWireguardInterface, "UpdateWireguard",
                        std::move(body), std::move(answers));
}

CallKind pacman(std::string label, const char* member, Body body, std::set<std::string> answers) {
    return refused_call(std::move(label), kPacmanPath, kPacmanInterface, member, std::move(body),
                        std::move(answers));
}

// Leaves path, interface and member empty; the prebuilt message carries them itself.
CallKind raw_call(std::string label, RawMessage message, std::set<std::string> answers) {
    CallKind kind;
    kind.label = std::move(label);
    kind.raw = std::move(message);
    kind.when_allowed = answers;
    kind.when_denied = std::move(answers);
    return kind;
}

// Writes the (ss) body through BodyWriter instead of sd-bus appends, so the strings are sent byte
// for byte as given.
RawMessage raw_update(const std::string& host, const std::string& token) {
    RawMessage message(kWireguardPath, kWireguardInterface, "UpdateWireguard", kBusName);
    message.body("(ss)", BodyWriter().string(host).string(token).bytes());
    return message;
}

}  // namespace

std::vector<CallKind> well_formed_calls(const std::string& server_url, const std::string& token) {
    std::vector<CallKind> kinds;

    // A nullptr body: the call carries no arguments.
    auto list = method_call("GetAvailableUpdates", kPacmanPath, kPacmanInterface,
                            "GetAvailableUpdates", nullptr, {kServed});
    // weighted and without_reply both take copies, so list itself stays unweighted and the
    // no-reply variant keeps the default weight.
    kinds.push_back(weighted(list, 6));
    kinds.push_back(without_reply(list));

    auto install = method_call("InstallUpdates", kPacmanPath, kPacmanInterface, "InstallUpdates",
                               nullptr, {kServed});
    // Flags the kind as one that installs.
    install.installs = true;
    kinds.push_back(install);
    kinds.push_back(without_reply(install));

    // Renewals at once: one whose download ends after that of a renewal asked for later is
    // overtaken.
    auto update =
        method_call("UpdateWireguard", kWireguardPath, kWireguardInterface, "UpdateWireguard",
                    configuration(server_url, token), {kServed, kOvertaken});
    update.restarts = true;
    kinds.push_back(weighted(update, 4));
    kinds.push_back(without_reply(update));

    // Well-formed, but the update cannot succeed: the server refuses, the URL or the token
    // cannot be sent, or nothing listens there.
    const auto failing = [&](std::string label, std::string host, std::string bad_token) {
        return method_call("UpdateWireguard with " + std::move(label), kWireguardPath,
                           kWireguardInterface, "UpdateWireguard",
                           configuration(std::move(host), std::move(bad_token)), {kFailed});
    };
    // A host that is no http or https URL fails before polkit is asked, whatever it would say.
    const auto names_no_server = [&](std::string label, std::string host) {
        // Built with wireguard, so both outcomes are Failed and asks_polkit stays false.
        return wireguard("UpdateWireguard with " + std::move(label),
                         configuration(std::move(host), token), {kFailed});
    };
    // Two separate lambda calls build two independent kinds: one weighted 2 and one without a
    // reply.
    kinds.push_back(weighted(failing("a wrong token", server_url, "wrong-token"), 2));
    kinds.push_back(without_reply(failing("a wrong token", server_url, "wrong-token")));
    kinds.push_back(names_no_server("an empty host", ""));
    kinds.push_back(names_no_server("a file URL", "file:///etc/passwd#"));
    // A host or token beyond the daemon's bound is refused as an invalid argument before polkit
    // is asked; a daemon without that bound fails the download.
    const auto oversized = [](CallKind kind) {
        kind.when_allowed.insert(kInvalidArgs);
        kind.when_denied.insert(kInvalidArgs);
        kind.before_polkit = {kInvalidArgs};
        return huge(std::move(kind));
    };
    // Port 1 on the loopback address, where the download is expected to find nothing listening.
    kinds.push_back(failing("a closed port", "http://127.0.0.1:1", token));
    // server_url, then a slash, then 1048576 letters.
    kinds.push_back(
        oversized(failing("a 1 MiB URL", server_url + "/" + std::string(kMiB, 'a'), token)));
    kinds.push_back(oversized(failing("a 1 MiB token", server_url, std::string(kMiB, 't'))));
    // kMiB / 2 copies of a two-byte sequence make a host of 1048576 bytes.
    kinds.push_back(
        oversized(names_no_server("a 1 MiB host of umlauts", repeat("\xc3\xa4", kMiB / 2))));
    kinds.push_back(failing("a line feed in the token", server_url, token + "\nX-Extra: 1"));
    kinds.push_back(failing("a header injected through the token", server_url,
                            "x\r\nAuthorization: Bearer " + token));
    kinds.push_back(
        names_no_server("control characters in the host", "http://127.0.0.1\x01\x7f:1/\t"));
    return kinds;
}

// null_fd is used only as the handle argument below; every kind returned expects a refusal, except
// the few standard calls that expect Served.
std::vector<CallKind> malformed_calls(const std::string& token, int null_fd) {
    std::vector<CallKind> kinds;
    // The same closed-port host that the well-formed failing calls use.
    const std::string host = "http://127.0.0.1:1";
    const auto refused_args = std::set<std::string>{kInvalidArgs};

    // No body at all.
    kinds.push_back(wireguard("UpdateWireguard without arguments", nullptr, refused_args));
    // One string where a struct is expected.
    kinds.push_back(wireguard("UpdateWireguard(s)", strings({host}), refused_args));
    // Two top-level strings, signature ss, instead of one (ss) struct.
    kinds.push_back(
        wireguard("UpdateWireguard(ss) as two arguments", strings({host, token}), refused_args));
    // A struct with one string too few.
    kinds.push_back(wireguard(
        "UpdateWireguard((s))",
        [host](sd_bus_message* m) { return sd_bus_message_append(m, "(s)", host.c_str()); },
        refused_args));
    // A struct with one string too many.
    kinds.push_back(wireguard(
        "UpdateWireguard((sss))",
        [host, token](sd_bus_message* m) {
            return sd_bus_message_append(m, "(sss)", host.c_str(), token.c_str(), "x");
        },
        refused_args));
    kinds.push_back(wireguard(
        "UpdateWireguard((ss), s): an extra argument",
        [host, token](sd_bus_message* m) {
            return sd_bus_message_append(m, "(ss)s", host.c_str(), token.c_str(), "extra");
        },
        refused_args));
    kinds.push_back(wireguard(
        "UpdateWireguard((ss), (ss))",
        [host, token](sd_bus_message* m) {
            return sd_bus_message_append(m, "(ss)(ss)", host.c_str(), token.c_str(), host.c_str(),
                                         token.c_str());
        },
        refused_args));
    // The second struct field is an int32 instead of a string.
    kinds.push_back(wireguard(
        "UpdateWireguard((si))",
        [host](sd_bus_message* m) { return sd_bus_message_append(m, "(si)", host.c_str(), 7); },
        refused_args));
    // The right struct, but wrapped in a variant, so the signature is v.
    kinds.push_back(wireguard(
        "UpdateWireguard(v) holding (ss)",
        [host, token](sd_bus_message* m) {
            return sd_bus_message_append(m, "v", "(ss)", host.c_str(), token.c_str());
        },
        refused_args));
    kinds.push_back(wireguard(
        "UpdateWireguard(a(ss))",
        [host, token](sd_bus_message* m) {
            // Array length 2, followed by two (ss) structs.
            return sd_bus_message_append(m, "a(ss)", 2, host.c_str(), token.c_str(), host.c_str(),
                                         token.c_str());
        },
        refused_args));
    kinds.push_back(wireguard(
        "UpdateWireguard(a{sv})",
        [](sd_bus_message* m) {
            // One dictionary entry: key host, holding a variant of type s.
            return sd_bus_message_append(m, "a{sv}", 1, "host", "s", "http://127.0.0.1:1");
        },
        refused_args));
    // Signature h: a Unix file descriptor argument.
    kinds.push_back(wireguard(
        "UpdateWireguard(h): a file descriptor",
        [null_fd](sd_bus_message* m) { return sd_bus_message_append(m, "h", null_fd); },
        refused_args));
    // One string of 4194304 bytes.
    kinds.push_back(huge(wireguard("UpdateWireguard(s) of 4 MiB",
                                   strings({std::string(4 * kMiB, 's')}), refused_args)));
    kinds.push_back(huge(wireguard(
        "UpdateWireguard(ay) of 1 MiB",
        [](sd_bus_message* m) {
            const std::string bytes(kMiB, '\xff');
            // A byte array of 1048576 bytes.
            return sd_bus_message_append_array(m, 'y', bytes.data(), bytes.size());
        },
        refused_args)));
    kinds.push_back(without_reply(wireguard("UpdateWireguard((ss), s): an extra argument",
                                            strings({host, token, "extra"}), refused_args)));

    kinds.push_back(
        pacman("GetAvailableUpdates(s)", "GetAvailableUpdates", strings({"x"}), refused_args));
    kinds.push_back(pacman(
        "GetAvailableUpdates((ss))", "GetAvailableUpdates",
        [host, token](sd_bus_message* m) {
            return sd_bus_message_append(m, "(ss)", host.c_str(), token.c_str());
        },
        refused_args));
    kinds.push_back(
        pacman("InstallUpdates(s)", "InstallUpdates", strings({"everything"}), refused_args));
    kinds.push_back(pacman(
        "InstallUpdates(as) of 20000 names", "InstallUpdates",
        [](sd_bus_message* m) {
            // Opens one array, appends 20000 strings and closes it. After the first failure r
            // stays negative, the remaining appends are skipped, the container is left open and
            // the error is returned.
            std::vector<std::string> names(20000, "linux");
            int r = sd_bus_message_open_container(m, 'a', "s");
            for (const auto& name : names) {
                if (r >= 0) {
                    r = sd_bus_message_append_basic(m, 's', name.c_str());
                }
            }
            return r < 0 ? r : sd_bus_message_close_container(m);
        },
        refused_args));
    kinds.push_back(without_reply(pacman(
        "InstallUpdates(b)", "InstallUpdates",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); }, refused_args)));
    kinds.push_back(without_reply(pacman(
        "GetAvailableUpdates(i)", "GetAvailableUpdates",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "i", -1); }, refused_args)));

    // Members, interfaces and objects that are not there.
    const auto unknown_method = std::set<std::string>{kUnknownMethod};
    kinds.push_back(wireguard("updatewireguard", configuration(host, token), unknown_method));
    // wireguard() sets member to UpdateWireguard; overwriting it on the kind just pushed makes the
    // member that is sent match the label.
    kinds.back().member = "updatewireguard";
    kinds.push_back(wireguard("UpdateWireGuard", configuration(host, token), unknown_method));
    kinds.back().member = "UpdateWireGuard";
    // pacman takes the member directly, so no overwrite is needed.
    kinds.push_back(pacman("installUpdates", "installUpdates", nullptr, unknown_method));
    kinds.push_back(pacman("RemovePackages", "RemovePackages", strings({"linux"}), unknown_method));
    // The right member on the wrong object: that path does not carry the interface.
    kinds.push_back(refused_call("InstallUpdates on the WireGuard object", kWireguardPath,
                                 kPacmanInterface, "InstallUpdates", nullptr, unknown_method));
    kinds.push_back(refused_call("UpdateWireguard on the package object", kPacmanPath,
                                 kWireguardInterface, "UpdateWireguard", configuration(host, token),
                                 unknown_method));
    kinds.push_back(refused_call("UpdateWireguard of an unknown interface", kWireguardPath,
                                 "cloud.kelvane.orvik.Nothing", "UpdateWireguard",
                                 configuration(host, token), unknown_method));
    // Either error is accepted for a path with no object.
    kinds.push_back(refused_call("InstallUpdates on an unknown object",
                                 "/cloud/kelvane/orvik/Nothing", kPacmanInterface, "InstallUpdates",
                                 nullptr, {kUnknownObject, kUnknownMethod}));
    kinds.push_back(refused_call("InstallUpdates on the parent object", "/cloud/kelvane/orvik",
                                 kPacmanInterface, "InstallUpdates", nullptr,
                                 {kUnknownObject, kUnknownMethod}));
    kinds.push_back(
        without_reply(pacman("installUpdates", "installUpdates", nullptr, unknown_method)));
    // A method call may leave its interface out; sd-bus dispatches by interface and member only,
    // so the daemon's objects never take such a call.
    const auto not_dispatched = std::set<std::string>{kUnknownObject, kUnknownMethod};
    kinds.push_back(refused_call("GetAvailableUpdates without an interface", kPacmanPath, "",
                                 "GetAvailableUpdates", nullptr, not_dispatched));
    kinds.push_back(refused_call("UpdateWireguard without an interface", kWireguardPath, "",
                                 "UpdateWireguard", configuration(host, token), not_dispatched));

    // The standard interfaces every object carries.
    const char* properties = "org.freedesktop.DBus.Properties";
    // Signature ss: the interface name and the property name.
    kinds.push_back(refused_call("Properties.Get of a property that does not exist", kPacmanPath,
                                 properties, "Get", strings({kPacmanInterface, "Packages"}),
                                 {kUnknownProperty}));
    kinds.push_back(refused_call(
        "Properties.Set of a property that does not exist", kWireguardPath, properties, "Set",
        [](sd_bus_message* m) {
            // Signature ssv: interface, property, and a variant holding a string.
            return sd_bus_message_append(m, "ssv", kWireguardInterface, "Token", "s", "x");
        },
        {kUnknownProperty}));
    // A valid GetAll is served, so Served is the only expected answer.
    kinds.push_back(refused_call("Properties.GetAll", kWireguardPath, properties, "GetAll",
                                 strings({kWireguardInterface}), {kServed}));
    kinds.push_back(refused_call("Properties.GetAll of an unknown interface", kPacmanPath,
                                 properties, "GetAll", strings({"cloud.kelvane.orvik.Nothing"}),
                                 {kUnknownInterface}));
    // An int32 where the interface name string belongs.
    kinds.push_back(refused_call(
        "Properties.GetAll(i)", kPacmanPath, properties, "GetAll",
        [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 1); }, refused_args));
    kinds.push_back(refused_call("Introspect", kPacmanPath, "org.freedesktop.DBus.Introspectable",
                                 "Introspect", nullptr, {kServed}));
    // Introspect takes no arguments, so a single string is refused.
    kinds.push_back(refused_call("Introspect(s)", kWireguardPath,
                                 "org.freedesktop.DBus.Introspectable", "Introspect",
                                 strings({"x"}), refused_args));
    kinds.push_back(refused_call("Ping", kWireguardPath, "org.freedesktop.DBus.Peer", "Ping",
                                 nullptr, {kServed}));
    return kinds;
}

std::vector<CallKind> raw_calls(const std::string& server_url, const std::string& token) {
    std::vector<CallKind> kinds;
    // Every raw call here except the last expects the bus to drop it.
    const std::set<std::string> dropped_by_bus{kDroppedByBus};
    kinds.push_back(raw_call("raw UpdateWireguard with bytes that are not UTF-8",
                             raw_update(server_url + "/\xff\xfe", token), dropped_by_bus));
    kinds.push_back(raw_call("raw UpdateWireguard with an overlong encoding",
                             raw_update(server_url, "\xc0\xaf" + token), dropped_by_bus));
    kinds.push_back(raw_call("raw UpdateWireguard with a UTF-16 surrogate",
                             raw_update(server_url, token + "\xed\xa0\x80"), dropped_by_bus));
    kinds.push_back(raw_call("raw UpdateWireguard with a NUL inside a string",
                             raw_update(server_url + std::string(1, '\0') + "x", token),
                             dropped_by_bus));
    {
        RawMessage message(kWireguardPath, kWireguardInterface, "UpdateWireguard", kBusName);
        // The second string's length points far beyond the body.
        message.body("(ss)", BodyWriter().string(server_url).uint32(0x7fffff00).raw("abc").bytes());
        kinds.push_back(
            raw_call("raw UpdateWireguard with a truncated body", message, dropped_by_bus));
    }
    {
        RawMessage message(kWireguardPath, kWireguardInterface, "UpdateWireguard", kBusName);
        // The signature opens a struct and never closes it.
        message.body("(ss", BodyWriter().string(server_url).string(token).bytes());
        kinds.push_back(
            raw_call("raw UpdateWireguard with a broken signature", message, dropped_by_bus));
    }
    {
        RawMessage message(kPacmanPath, kPacmanInterface, "GetAvailableUpdates", kBusName);
        // An empty signature paired with a non-empty body.
        message.body("", BodyWriter().string("a body without a signature").bytes());
        kinds.push_back(raw_call("raw GetAvailableUpdates with a body but no signature", message,
                                 dropped_by_bus));
    }
    // A hyphen is not allowed in a D-Bus member name.
    kinds.push_back(
        raw_call("raw InstallUpdates with an invalid member name",
                 RawMessage(kPacmanPath, kPacmanInterface, "Install-Updates\xff", kBusName),
                 dropped_by_bus));
    // An empty path element and a trailing slash, both outside the D-Bus object path rules.
    kinds.push_back(
        raw_call("raw InstallUpdates on an invalid object path",
                 RawMessage("/cloud//kelvane/", kPacmanInterface, "InstallUpdates", kBusName),
                 dropped_by_bus));
    // A noncharacter is valid UTF-8 to the bus, which passes it on; sd-bus in the daemon does not
    // take it for a string and the call is refused before polkit is asked.
    kinds.push_back(raw_call("raw UpdateWireguard with a noncharacter in the host",
                             raw_update("http://127.0.0.1:1/\xef\xbf\xbf", token),
                             {kDroppedByBus, kInconsistentMessage}));
    return kinds;
}

}  // namespace orvik::reliability
