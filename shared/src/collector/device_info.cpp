#include "collector/device_info.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>

#include "core/utf8.hpp"

namespace orvik::collector {
namespace {

// Writes one JSON object member by member, putting the commas between them.
class ObjectWriter {
public:
    explicit ObjectWriter(std::string& out) : out_(out) { out_ += '{'; }

    // Writes the key and returns the text to append the value to.
    std::string& key(std::string_view name) {
        if (!first_) {
            out_ += ',';
        }
        first_ = false;
        out_ += '"';
        out_ += name;
        out_ += "\":";
        return out_;
    }

    void close() { out_ += '}'; }

private:
    std::string& out_;
    bool first_ = true;
};

void write_string(std::string& out, std::string_view text) {
    std::string repaired;
    if (!is_valid_utf8(text)) {
        repaired = to_valid_utf8(text);
        text = repaired;
    }
    constexpr std::string_view kHex = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    const auto byte = static_cast<unsigned char>(c);
                    out += "\\u00";
                    out += kHex[byte >> 4U];
                    out += kHex[byte & 0x0fU];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

// The shortest digits that read back as `value` come from std::to_chars; they are laid out the
// way JSON writers commonly do: plain decimals with ".0" on integral values up to 16 digits before
// the point and down to four zeros after it, an exponent beyond that ("1e300", "1.5e-7").
void write_number(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    std::array<char, 64> buffer{};
    const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                         std::chars_format::scientific);
    if (ec != std::errc{}) {
        out += "null";
        return;
    }
    // "-d.ddde+XX": sign, digits, exponent.
    std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    if (text.starts_with('-')) {
        out += '-';
        text.remove_prefix(1);
    }
    const auto e = text.find('e');
    std::string digits;
    for (const char c : text.substr(0, e)) {
        if (c != '.') {
            digits += c;
        }
    }
    int exponent10 = 0;
    std::string_view exponent_text = text.substr(e + 1);
    if (exponent_text.starts_with('+')) {
        exponent_text.remove_prefix(1);
    }
    std::from_chars(exponent_text.data(), exponent_text.data() + exponent_text.size(), exponent10);

    // value = digits × 10^exponent; the point stands `point` places after the first digit's left.
    const int length = static_cast<int>(digits.size());
    const int exponent = exponent10 - (length - 1);
    const int point = length + exponent;
    if (exponent >= 0 && point <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(point - length), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(point - 1);
    }
}

void write_integer(std::string& out, std::int32_t value) {
    out += std::to_string(value);
}

void write_os(std::string& out, const api::Os& os) {
    ObjectWriter object(out);
    if (os.version) {
        write_string(object.key("version"), *os.version);
    }
    write_string(object.key("name"), os.name);
    object.close();
}

void write_cpu(std::string& out, const CpuInfo& cpu) {
    ObjectWriter object(out);
    write_string(object.key("manufacturer"), cpu.manufacturer);
    write_string(object.key("model"), cpu.model);
    write_number(object.key("speed"), cpu.speed);
    write_integer(object.key("cores"), cpu.cores);
    write_integer(object.key("threads"), cpu.threads);
    object.close();
}

void write_bios(std::string& out, const Bios& bios) {
    ObjectWriter object(out);
    write_string(object.key("manufacturer"), bios.manufacturer);
    write_string(object.key("version"), bios.version);
    object.close();
}

void write_mainboard(std::string& out, const Mainboard& board) {
    ObjectWriter object(out);
    write_string(object.key("manufacturer"), board.manufacturer);
    write_string(object.key("version"), board.version);
    write_string(object.key("model"), board.model);
    object.close();
}

void write_kernel(std::string& out, const Kernel& kernel) {
    ObjectWriter object(out);
    write_string(object.key("version"), kernel.version);
    write_string(object.key("architecture"), kernel.architecture);
    object.close();
}

void write_drive(std::string& out, const Drive& drive) {
    ObjectWriter object(out);
    write_string(object.key("name"), drive.name);
    write_string(object.key("manufacturer"), drive.manufacturer);
    write_string(object.key("model"), drive.model);
    write_number(object.key("size"), drive.size);
    object.close();
}

}  // namespace

std::string to_json(const DeviceInfo& info) {
    std::string out;
    ObjectWriter object(out);
    write_string(object.key("id"), info.id);
    if (info.hostname) {
        write_string(object.key("hostname"), *info.hostname);
    }
    write_string(object.key("model"), info.model);
    write_string(object.key("manufacturer"), info.manufacturer);
    if (info.os) {
        write_os(object.key("os"), *info.os);
    }
    if (info.storage) {
        write_number(object.key("storage"), *info.storage);
    }
    if (info.ram) {
        write_number(object.key("ram"), *info.ram);
    }
    if (info.cpu) {
        write_cpu(object.key("cpu"), *info.cpu);
    }
    if (info.bios) {
        write_bios(object.key("bios"), *info.bios);
    }
    if (info.mainboard) {
        write_mainboard(object.key("mainboard"), *info.mainboard);
    }
    if (info.kernel) {
        write_kernel(object.key("kernel"), *info.kernel);
    }
    if (info.drives) {
        std::string& array = object.key("drives");
        array += '[';
        bool first = true;
        for (const auto& drive : *info.drives) {
            if (!first) {
                array += ',';
            }
            first = false;
            write_drive(array, drive);
        }
        array += ']';
    }
    object.close();
    return out;
}

}  // namespace orvik::collector
