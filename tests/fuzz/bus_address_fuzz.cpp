// libFuzzer target: the syntax check of bus addresses (DBUS_SYSTEM_BUS_ADDRESS). Any bytes must
// give a yes or an error naming the address. An accepted address has a transport name before
// each ":" and in its values only the bytes that need no escaping and %-escapes; an empty entry
// (";" at the end) changes nothing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dbus/bus/bus_address.hpp"

namespace {

bool plain_value_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

bool hex(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The values of one accepted entry: only plain bytes and complete %-escapes.
bool values_are_escaped(std::string_view pairs) {
    while (!pairs.empty()) {
        const auto comma = pairs.find(',');
        const std::string_view pair = pairs.substr(0, comma);
        pairs = comma == std::string_view::npos ? std::string_view{} : pairs.substr(comma + 1);
        const auto eq = pair.find('=');
        if (eq == std::string_view::npos || eq == 0) {
            return false;
        }
        const std::string_view value = pair.substr(eq + 1);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const auto c = static_cast<unsigned char>(value[i]);
            if (c == '%') {
                if (i + 2 >= value.size() || !hex(static_cast<unsigned char>(value[i + 1])) ||
                    !hex(static_cast<unsigned char>(value[i + 2]))) {
                    return false;
                }
                i += 2;
            } else if (!plain_value_byte(c)) {
                return false;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    const auto checked = orvik::dbus::validate_bus_address(address);
    if (!checked && checked.error().text().find(address) == std::string::npos) {
        std::abort();  // the error names the address it refuses
    }
    if (checked.has_value() !=
        orvik::dbus::validate_bus_address(std::string(address) + ";").has_value()) {
        std::abort();
    }
    if (!checked) {
        return 0;
    }
    std::string_view rest = address;
    while (!rest.empty()) {
        const auto semi = rest.find(';');
        const std::string_view entry = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (entry.empty()) {
            continue;
        }
        const auto colon = entry.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            !values_are_escaped(entry.substr(colon + 1))) {
            std::abort();
        }
    }
    return 0;
}
