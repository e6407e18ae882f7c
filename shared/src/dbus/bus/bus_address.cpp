#include "dbus/bus/bus_address.hpp"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>

namespace orvik::dbus {
namespace {

bool needs_no_escape(unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' ||
           c == '*';
}

Error invalid(std::string_view address, std::string_view why) {
    return Error("dbus", fmt::format("invalid bus address \"{}\": {}", address, why));
}

Result<void> validate_entry(std::string_view whole, std::string_view entry) {
    const auto colon = entry.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return fail(invalid(whole, "an address needs a transport name followed by ':'"));
    }
    std::string_view pairs = entry.substr(colon + 1);
    while (!pairs.empty()) {
        const auto comma = pairs.find(',');
        const std::string_view pair = pairs.substr(0, comma);
        pairs = comma == std::string_view::npos ? std::string_view{} : pairs.substr(comma + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return fail(invalid(whole, "each option must have the form key=value"));
        }
        const std::string_view value = pair.substr(eq + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c == '%') {
                if (i + 2 >= value.size() ||
                    std::isxdigit(static_cast<unsigned char>(value[i + 1])) == 0 ||
                    std::isxdigit(static_cast<unsigned char>(value[i + 2])) == 0) {
                    return fail(invalid(whole, "'%' must be followed by two hex digits"));
                }
                i += 2;
            } else if (!needs_no_escape(c)) {
                return fail(invalid(
                    whole, fmt::format("character '{}' must be escaped", static_cast<char>(c))));
            }
        }
    }
    return {};
}

}  // namespace

std::string system_bus_address() {
    const char* value = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    return value != nullptr ? std::string(value) : std::string(kDefaultSystemBusAddress);
}

Result<void> validate_bus_address(std::string_view address) {
    if (address.empty()) {
        return fail(invalid(address, "the address is empty"));
    }
    std::string_view rest = address;
    bool any = false;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (entry.empty()) {
            continue;
        }
        if (auto ok = validate_entry(address, entry); !ok) {
            return ok;
        }
        any = true;
    }
    if (!any) {
        return fail(invalid(address, "the address is empty"));
    }
    return {};
}

}  // namespace orvik::dbus
