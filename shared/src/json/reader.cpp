/*
 * Reads JSON from a body held as a string view, moving a byte cursor (pos_) forward and tracking
 * nesting (depth_) against a fixed limit. Typed reads such as read_string, read_i64 and
 * read_record check and consume one value each, and on a mismatch build an error naming what was
 * found and what was expected, placed by line and column through error_at. read_value builds a
 * generic Value tree, while skip_value walks past unwanted values without recursion. Field objects
 * made by field() bind a JSON key to a caller's variable, and read_record fills a set of them from
 * either an object or a positional array.
 */
#include "json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

namespace orvik::json {
namespace {

// The error texts; error_at and peek_error append "at line L column C" to them.
constexpr std::string_view eof_list = "EOF while parsing a list";
constexpr std::string_view eof_object = "EOF while parsing an object";
constexpr std::string_view eof_string = "EOF while parsing a string";
constexpr std::string_view eof_value = "EOF while parsing a value";
constexpr std::string_view expected_colon = "expected `:`";
constexpr std::string_view expected_list_comma = "expected `,` or `]`";
constexpr std::string_view expected_object_comma = "expected `,` or `}`";
constexpr std::string_view expected_ident = "expected ident";
constexpr std::string_view expected_value = "expected value";
constexpr std::string_view invalid_escape = "invalid escape";
constexpr std::string_view invalid_number = "invalid number";
constexpr std::string_view number_out_of_range = "number out of range";
constexpr std::string_view invalid_code_point = "invalid unicode code point";
constexpr std::string_view control_character =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view key_must_be_string = "key must be a string";
constexpr std::string_view lone_surrogate = "lone leading surrogate in hex escape";
constexpr std::string_view trailing_comma = "trailing comma";
constexpr std::string_view trailing_characters = "trailing characters";
constexpr std::string_view unexpected_end_of_hex = "unexpected end of hex escape";
constexpr std::string_view recursion_limit = "recursion limit exceeded";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Only the four JSON whitespace bytes are skipped; a form feed or a non-breaking space counts as
// an unexpected byte.
bool is_whitespace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, and
        // anything from 0xF5 up or a stray continuation byte (0x80 to 0xBF) is refused.
        if (byte >= 0xC2 && byte <= 0xDF) {
            length = 2;
        } else if (byte >= 0xE0 && byte <= 0xEF) {
            length = 3;
            // After 0xE0 the second byte must be at least 0xA0 to refuse overlong forms; after
            // 0xED it stops at 0x9F, which keeps U+D800 to U+DFFF out.
            low = byte == 0xE0 ? 0xA0 : 0x80;
            high = byte == 0xED ? 0x9F : 0xBF;
        } else if (byte >= 0xF0 && byte <= 0xF4) {
            length = 4;
            // 0xF0 needs a second byte of at least 0x90 (overlong otherwise) and 0xF4 one of at
            // most 0x8F, capping the code point at U+10FFFF.
            low = byte == 0xF0 ? 0x90 : 0x80;
            high = byte == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // A sequence cut short by the end of the text is invalid.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has a narrowed range; later continuation bytes just need 0x80
            // to 0xBF.
            const unsigned char min = k == 1 ? low : 0x80;
            const unsigned char max = k == 1 ? high : 0xBF;
            if (next < min || next > max) {
                return false;
            }
        }
        i += length;
    }
    return true;
}

// Writes a code point as one to four UTF-8 bytes, for example U+00E9 as 0xC3 0xA9 (0xE9 >> 6 = 3,
// 0xE9 & 0x3F = 0x29). Its callers pass values up to U+10FFFF that aren't surrogates.
void append_utf8(std::string& out, std::uint32_t code_point) {
    auto put = [&out](std::uint32_t byte) { out.push_back(static_cast<char>(byte)); };
    if (code_point < 0x80) {
        put(code_point);
    } else if (code_point < 0x800) {
        put(0xC0 | (code_point >> 6));
        put(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        put(0xE0 | (code_point >> 12));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    } else {
        put(0xF0 | (code_point >> 18));
        put(0x80 | ((code_point >> 12) & 0x3F));
        put(0x80 | ((code_point >> 6) & 0x3F));
        put(0x80 | (code_point & 0x3F));
    }
}

// -1 marks a byte that isn't a hex digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The shortest text that reads back as `value`, in positional notation (never an exponent), with
// ".0" added when it has no fraction: 12.0, 1000.0, 0.1, -0.0.
std::string format_float(double value) {
    char buffer[64];
    // Scientific form gives the shortest digits that read back as `value`, e.g. 12.0 as "1.2e+01"
    // and 0.001 as "1e-03".
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const auto e = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, e);
    int exponent = 0;
    // std::from_chars for int doesn't accept a leading '+', so it is skipped here while a '-'
    // stays.
    std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                    scientific.data() + scientific.size(), exponent);
    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text.push_back('-');
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits.push_back(c);
        }
    }
    // digits = d1 d2 d3 ..., value = d1.d2d3... * 10^exponent
    const auto point = static_cast<long>(exponent) + 1;  // digits before the decimal point
    // Value below 1: 0.001 gives exponent -3 and point -2, so two zeros go between "0." and "1".
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        text += digits;
        text.append(static_cast<std::size_t>(point) - digits.size(), '0');
        text += ".0";
    } else {
        text += digits.substr(0, static_cast<std::size_t>(point));
        text += '.';
        text += digits.substr(static_cast<std::size_t>(point));
    }
    return text;
}

// A string as it appears in an error: in double quotes, with quotes, backslashes and control
// characters escaped.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
    return out;
}

// Words a number for type errors: integer `5`, integer `-5`, floating point `0.5`.
std::string describe(const Number& number) {
    switch (number.kind) {
        case Number::Kind::unsigned_integer:
            return fmt::format("integer `{}`", number.unsigned_value);
        case Number::Kind::signed_integer:
            return fmt::format("integer `{}`", number.signed_value);
        case Number::Kind::floating:
            break;
    }
    return fmt::format("floating point `{}`", format_float(number.floating_value));
}

// Converts a number with fraction or exponent, or an integer too long for 64 bits. An overflow
// is refused; an underflow gives zero of the number's sign.
std::optional<double> to_double(std::string_view text) {
    double value = 0.0;
    const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
    // A text that from_chars converts is returned as is; only a range error falls through.
    if (result.ec == std::errc{}) {
        return value;
    }
    // Out of range: decide between overflow and underflow by the decimal magnitude of the first
    // significant digit.
    const bool negative = text.front() == '-';
    std::string_view rest = negative ? text.substr(1) : text;
    const auto e = rest.find_first_of("eE");
    const std::string_view mantissa = rest.substr(0, e);
    long long exponent = 0;
    if (e != std::string_view::npos) {
        std::string_view digits = rest.substr(e + 1);
        const bool exponent_negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
            digits.remove_prefix(1);
        }
        // Clamped at 10^9 so a long run of exponent digits can't overflow; any such exponent is
        // already far out of range.
        for (char c : digits) {
            exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
        }
        if (exponent_negative) {
            exponent = -exponent;
        }
    }
    const auto point = mantissa.find('.');
    const std::string_view whole = mantissa.substr(0, point);
    const auto first_whole = whole.find_first_not_of('0');
    long long magnitude = 0;
    if (first_whole != std::string_view::npos) {
        // Decimal exponent of the first nonzero digit: "1e400" gives 0 + 400 = 400, and "123e-400"
        // gives 2 - 400 = -398.
        magnitude = static_cast<long long>(whole.size() - first_whole) - 1 + exponent;
    } else {
        const std::string_view fraction =
            point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
        const auto first_fraction = fraction.find_first_not_of('0');
        if (first_fraction == std::string_view::npos) {
            // A mantissa of only zeros is zero whatever its exponent.
            return negative ? -0.0 : 0.0;
        }
        // "0.0001e-400": the first nonzero fraction digit is at index 3, so magnitude is -3 - 1 -
        // 400 = -404.
        magnitude = -static_cast<long long>(first_fraction) - 1 + exponent;
    }
    // A range error with the first digit at 10^0 or above can only be an overflow; below that it
    // can only be an underflow.
    if (magnitude >= 0) {
        return std::nullopt;
    }
    return negative ? -0.0 : 0.0;
}

}  // namespace

// Linear search in member order, so with repeated keys the first one wins; nullptr when the key is
// absent.
const Value* Value::find(std::string_view key) const {
    for (const auto& member : members) {
        if (member.first == key) {
            return &member.second;
        }
    }
    return nullptr;
}

// Turns a byte index into a line counted from 1 and a column counted in bytes from the start of
// that line. For body "ab\ncd" and index 4, the line starts at 3, one newline precedes it so the
// line is 2, and the column is 4 - 3 = 1.
Error Reader::error_at(std::string_view message, std::size_t index) const {
    const std::string_view before = body_.substr(0, index);
    const auto last_newline = before.rfind('\n');
    const std::size_t start_of_line = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    const auto line =
        1 + static_cast<std::size_t>(std::count(
                before.begin(), before.begin() + static_cast<long>(start_of_line), '\n'));
    return Error(std::string(error_kind),
                 fmt::format("{} at line {} column {}", message, line, index - start_of_line));
}

// An error about the byte under the cursor, which is counted into the column.
Error Reader::peek_error(std::string_view message) const {
    // At the end of the body the index is clamped so it never passes body_.size().
    return error_at(message, std::min(pos_ + 1, body_.size()));
}

// Moves the cursor past whitespace and returns the next byte without consuming it, or std::nullopt
// at the end of the body. Every read starts here, so blanks between tokens are accepted anywhere.
std::optional<char> Reader::peek_whitespace() {
    while (pos_ < body_.size() && is_whitespace(body_[pos_])) {
        ++pos_;
    }
    if (pos_ == body_.size()) {
        return std::nullopt;
    }
    return body_[pos_];
}

Result<void> Reader::finish() {
    // Anything but whitespace after the top-level value is refused.
    if (peek_whitespace()) {
        return fail(peek_error(trailing_characters));
    }
    return {};
}

// Matches the rest of a literal whose first letter the caller has already consumed, e.g. "ull"
// after 'n'. The mismatching byte is consumed too before the error is built.
Result<void> Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == body_.size()) {
            return fail(error(eof_value));
        }
        if (body_[pos_++] != expected) {
            return fail(error(expected_ident));
        }
    }
    return {};
}

// Checks the grammar of a number from its first digit (after any minus sign). A skipped number
// reports an early end as an invalid number.
Result<void> Reader::scan_number(bool skipping) {
    if (pos_ == body_.size()) {
        return fail(error(skipping ? invalid_number : eof_value));
    }
    const char first = body_[pos_++];
    // A leading zero can't be followed by another digit: "01" is an invalid number, while "0.5"
    // and "0e1" pass.
    if (first == '0') {
        if (pos_ < body_.size() && is_digit(body_[pos_])) {
            return fail(peek_error(invalid_number));
        }
    } else if (first >= '1' && first <= '9') {
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            ++pos_;
        }
    } else {
        return fail(error(invalid_number));
    }
    if (pos_ < body_.size() && body_[pos_] == '.') {
        ++pos_;
        const auto start = pos_;
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            ++pos_;
        }
        // A '.' needs at least one digit after it: "1." fails, as an EOF when a read number ends
        // there and as an invalid number otherwise.
        if (pos_ == start) {
            return fail(peek_error(pos_ == body_.size() && !skipping ? eof_value : invalid_number));
        }
    }
    if (pos_ < body_.size() && (body_[pos_] == 'e' || body_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < body_.size() && (body_[pos_] == '+' || body_[pos_] == '-')) {
            ++pos_;
        }
        // An exponent needs a digit after the 'e' and its optional sign: "1e" and "1e+" fail.
        if (pos_ == body_.size()) {
            return fail(error(skipping ? invalid_number : eof_value));
        }
        if (!is_digit(body_[pos_++])) {
            return fail(error(invalid_number));
        }
        while (pos_ < body_.size() && is_digit(body_[pos_])) {
            ++pos_;
        }
    }
    // The byte after the number isn't checked; "12x" scans as 12 and the 'x' is left for the
    // caller to reject.
    return {};
}

Result<Number> Reader::parse_number(bool positive) {
    const auto start = pos_;
    if (auto scanned = scan_number(false); !scanned) {
        return fail(std::move(scanned.error()));
    }
    const std::string_view digits = body_.substr(start, pos_ - start);
    // A negative number's '-' was consumed by the caller just before `start`, so `text` reaches
    // one byte back to include it for to_double.
    const std::string_view text = positive ? digits : body_.substr(start - 1, pos_ - start + 1);
    Number number;
    // With no fraction or exponent an exact 64-bit integer is tried first; a value too big for
    // uint64 makes from_chars fail and drops to the floating path.
    if (digits.find_first_of(".eE") == std::string_view::npos) {
        std::uint64_t magnitude = 0;
        const auto result =
            std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (result.ec == std::errc{}) {
            constexpr auto min_magnitude = std::uint64_t{1} << 63;
            if (positive) {
                number.kind = Number::Kind::unsigned_integer;
                number.unsigned_value = magnitude;
                return number;
            }
            // Negatives go down to -2^63, which is set directly since negating 2^63 as int64 would
            // overflow. "-9223372036854775808" gives INT64_MIN, while "-9223372036854775809"
            // becomes floating.
            if (magnitude != 0 && magnitude <= min_magnitude) {
                number.kind = Number::Kind::signed_integer;
                number.signed_value = magnitude == min_magnitude
                                          ? std::numeric_limits<std::int64_t>::min()
                                          : -static_cast<std::int64_t>(magnitude);
                return number;
            }
            // Minus zero and negative integers below the i64 range are floating-point numbers.
        }
    }
    // Here the text has a fraction or exponent, or is an integer outside the ranges above, e.g.
    // "18446744073709551616" or "-0".
    const auto value = to_double(text);
    if (!value) {
        return fail(error(number_out_of_range));
    }
    number.kind = Number::Kind::floating;
    number.floating_value = *value;
    return number;
}

Result<std::uint16_t> Reader::decode_hex_escape() {
    // With fewer than four bytes left, the cursor jumps to the end so the EOF error points there.
    if (body_.size() - pos_ < 4) {
        pos_ = body_.size();
        return fail(error(eof_string));
    }
    int value = 0;
    bool valid = true;
    // All four digits are consumed before they are judged, so the error comes after the escape;
    // max(digit, 0) keeps a bad digit from making `value` negative. "00e9" gives 0xE9.
    for (int k = 0; k < 4; ++k) {
        const int digit = hex_value(body_[pos_++]);
        valid = valid && digit >= 0;
        value = value * 16 + std::max(digit, 0);
    }
    if (!valid) {
        return fail(error(invalid_escape));
    }
    return static_cast<std::uint16_t>(value);
}

// After a backslash in a string that is read.
Result<void> Reader::parse_escape(std::string& out) {
    if (pos_ == body_.size()) {
        return fail(error(eof_string));
    }
    switch (body_[pos_++]) {
        case '"':
            out.push_back('"');
            return {};
        case '\\':
            out.push_back('\\');
            return {};
        case '/':
            out.push_back('/');
            return {};
        case 'b':
            out.push_back('\b');
            return {};
        case 'f':
            out.push_back('\f');
            return {};
        case 'n':
            out.push_back('\n');
            return {};
        case 'r':
            out.push_back('\r');
            return {};
        case 't':
            out.push_back('\t');
            return {};
        case 'u':
            break;
        default:
            return fail(error(invalid_escape));
    }
    auto high = decode_hex_escape();
    if (!high) {
        return fail(std::move(high.error()));
    }
    // A trailing surrogate can't come first.
    if (*high >= 0xDC00 && *high <= 0xDFFF) {
        return fail(error(lone_surrogate));
    }
    if (*high < 0xD800 || *high > 0xDBFF) {
        append_utf8(out, *high);
        return {};
    }
    // A leading surrogate must be followed by the escape of a trailing one.
    for (char expected : {'\\', 'u'}) {
        if (pos_ == body_.size()) {
            return fail(error(eof_string));
        }
        if (body_[pos_++] != expected) {
            return fail(error(unexpected_end_of_hex));
        }
    }
    auto low = decode_hex_escape();
    if (!low) {
        return fail(std::move(low.error()));
    }
    if (*low < 0xDC00 || *low > 0xDFFF) {
        return fail(error(lone_surrogate));
    }
    append_utf8(out, 0x10000 + ((static_cast<std::uint32_t>(*high) - 0xD800) << 10) +
                         (static_cast<std::uint32_t>(*low) - 0xDC00));
    return {};
}

// After the opening quote of a string that is read: decodes it into `out`, which must end up as
// well-formed UTF-8.
Result<void> Reader::parse_string(std::string& out) {
    // `out` is cleared first, so one buffer can be reused between strings.
    out.clear();
    while (true) {
        const auto start = pos_;
        // Runs of plain bytes are copied in bulk; the scan stops at a quote, a backslash or a
        // control byte below 0x20. Bytes from 0x80 are copied unchecked here.
        while (pos_ < body_.size() && body_[pos_] != '"' && body_[pos_] != '\\' &&
               static_cast<unsigned char>(body_[pos_]) >= 0x20) {
            ++pos_;
        }
        out.append(body_.substr(start, pos_ - start));
        if (pos_ == body_.size()) {
            return fail(error(eof_string));
        }
        const char c = body_[pos_++];
        if (c == '"') {
            break;
        }
        if (c != '\\') {
            return fail(error(control_character));
        }
        if (auto escape = parse_escape(out); !escape) {
            return escape;
        }
    }
    // Escapes always append well-formed UTF-8, so this check catches raw bytes from the body, such
    // as a lone 0xFF or an encoded surrogate.
    if (!is_valid_utf8(out)) {
        return fail(error(invalid_code_point));
    }
    return {};
}

// After a backslash in a string that is skipped: any four hex digits pass.
Result<void> Reader::skip_escape() {
    if (pos_ == body_.size()) {
        return fail(error(eof_string));
    }
    switch (body_[pos_++]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return {};
        // The value is discarded, so surrogates need not be paired in a skipped string.
        case 'u': {
            auto code = decode_hex_escape();
            if (!code) {
                return fail(std::move(code.error()));
            }
            return {};
        }
        default:
            return fail(error(invalid_escape));
    }
}

// Like parse_string but keeps nothing; raw bytes from 0x80 aren't checked for UTF-8 here, only
// quotes, escapes and control bytes.
Result<void> Reader::skip_string() {
    while (true) {
        while (pos_ < body_.size() && body_[pos_] != '"' && body_[pos_] != '\\' &&
               static_cast<unsigned char>(body_[pos_]) >= 0x20) {
            ++pos_;
        }
        if (pos_ == body_.size()) {
            return fail(error(eof_string));
        }
        const char c = body_[pos_];
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c != '\\') {
            return fail(error(control_character));
        }
        ++pos_;
        if (auto escape = skip_escape(); !escape) {
            return escape;
        }
    }
}

// The type error for the value under the cursor. Scalars are read first, so a malformed one
// reports its own error instead; arrays and objects are not entered.
Error Reader::invalid_type(std::string_view expected) {
    std::string found;
    // '\0' stands for the end of the body and falls to the default case, an "expected value"
    // error.
    const char c = pos_ < body_.size() ? body_[pos_] : '\0';
    switch (c) {
        case 'n':
            ++pos_;
            if (auto ident = parse_ident("ull"); !ident) {
                return std::move(ident.error());
            }
            found = "null";
            break;
        case 't':
        case 'f':
            ++pos_;
            if (auto ident = parse_ident(c == 't' ? "rue" : "alse"); !ident) {
                return std::move(ident.error());
            }
            found = c == 't' ? "boolean `true`" : "boolean `false`";
            break;
        case '-':
        case '0':
        case '1':
        case '2':
        case '3':
        case '4':
        case '5':
        case '6':
        case '7':
        case '8':
        case '9': {
            const bool positive = c != '-';
            if (!positive) {
                ++pos_;
            }
            auto number = parse_number(positive);
            if (!number) {
                return std::move(number.error());
            }
            found = describe(*number);
            break;
        }
        case '"': {
            ++pos_;
            std::string text;
            if (auto read = parse_string(text); !read) {
                return std::move(read.error());
            }
            found = "string " + quote(text);
            break;
        }
        case '[':
            found = "sequence";
            break;
        case '{':
            found = "map";
            break;
        default:
            return peek_error(expected_value);
    }
    return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

Result<std::string> Reader::read_string() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek != '"') {
        return fail(invalid_type("a string"));
    }
    ++pos_;
    std::string text;
    if (auto read = parse_string(text); !read) {
        return fail(std::move(read.error()));
    }
    return text;
}

// null gives an empty optional; anything else goes through read_string, so a wrong type reports
// "expected a string".
Result<std::optional<std::string>> Reader::read_optional_string() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek == 'n') {
        ++pos_;
        if (auto ident = parse_ident("ull"); !ident) {
            return fail(std::move(ident.error()));
        }
        return std::optional<std::string>();
    }
    return read_string();
}

Result<std::int64_t> Reader::read_i64() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek != '-' && !is_digit(*peek)) {
        return fail(invalid_type("i64"));
    }
    const bool positive = *peek != '-';
    if (!positive) {
        ++pos_;
    }
    auto number = parse_number(positive);
    if (!number) {
        return fail(std::move(number.error()));
    }
    switch (number->kind) {
        case Number::Kind::signed_integer:
            return number->signed_value;
        // Positive integers above INT64_MAX are a value error: "invalid value: integer
        // `9223372036854775808`, expected i64".
        case Number::Kind::unsigned_integer:
            if (number->unsigned_value <=
                static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return static_cast<std::int64_t>(number->unsigned_value);
            }
            return fail(error(fmt::format("invalid value: {}, expected i64", describe(*number))));
        case Number::Kind::floating:
            break;
    }
    // Any number parsed as floating, including "1.0" and "-0", is a type error: "invalid type:
    // floating point `1.0`, expected i64".
    return fail(error(fmt::format("invalid type: {}, expected i64", describe(*number))));
}

Result<double> Reader::read_f64() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek != '-' && !is_digit(*peek)) {
        return fail(invalid_type("f64"));
    }
    const bool positive = *peek != '-';
    if (!positive) {
        ++pos_;
    }
    auto number = parse_number(positive);
    if (!number) {
        return fail(std::move(number.error()));
    }
    switch (number->kind) {
        case Number::Kind::signed_integer:
            // Integers are widened to double; above 2^53 this may round.
            return static_cast<double>(number->signed_value);
        case Number::Kind::unsigned_integer:
            return static_cast<double>(number->unsigned_value);
        case Number::Kind::floating:
            break;
    }
    return number->floating_value;
}

Result<bool> Reader::read_bool() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek != 't' && *peek != 'f') {
        return fail(invalid_type("a boolean"));
    }
    ++pos_;
    if (auto ident = parse_ident(*peek == 't' ? "rue" : "alse"); !ident) {
        return fail(std::move(ident.error()));
    }
    return *peek == 't';
}

// Opens an array or object that is read: anything else is a type error, and nesting beyond the
// limit is refused.
Result<void> Reader::enter(char open, std::string_view expected) {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek != open) {
        return fail(invalid_type(expected));
    }
    // The depth check comes before the bracket is consumed, so the error points at it. Each
    // successful enter must be matched by end_array or end_object, which lower depth_ again.
    if (depth_ + 1 > max_depth) {
        return fail(peek_error(recursion_limit));
    }
    ++depth_;
    ++pos_;
    return {};
}

// Called before each element with a flag the caller first sets to true; the first call expects no
// comma, later ones require one. A closing ']' is left for end_array to consume.
Result<bool> Reader::has_next_element(bool& first) {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_list));
    }
    if (*peek == ']') {
        return false;
    }
    if (first) {
        first = false;
        return true;
    }
    if (*peek != ',') {
        return fail(peek_error(expected_list_comma));
    }
    ++pos_;
    const auto next = peek_whitespace();
    if (!next) {
        return fail(peek_error(eof_value));
    }
    // "[1,]" is refused as a trailing comma.
    if (*next == ']') {
        return fail(peek_error(trailing_comma));
    }
    return true;
}

// Closes an array whose element count the caller fixed. A ',' here means the array has more
// elements than expected, reported as trailing characters, or as a trailing comma when only ']'
// follows it.
Result<void> Reader::end_array() {
    --depth_;
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_list));
    }
    if (*peek == ']') {
        ++pos_;
        return {};
    }
    if (*peek == ',') {
        ++pos_;
        const auto next = peek_whitespace();
        return fail(peek_error(next == ']' ? trailing_comma : trailing_characters));
    }
    return fail(peek_error(trailing_characters));
}

// Like has_next_element for objects, and also checks that each key starts with a quote; the quote
// is left for read_key.
Result<bool> Reader::has_next_key(bool& first) {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_object));
    }
    if (*peek == '}') {
        return false;
    }
    if (first) {
        first = false;
        if (*peek != '"') {
            return fail(peek_error(key_must_be_string));
        }
        return true;
    }
    if (*peek != ',') {
        return fail(peek_error(expected_object_comma));
    }
    ++pos_;
    const auto next = peek_whitespace();
    if (!next) {
        return fail(peek_error(eof_value));
    }
    if (*next == '}') {
        return fail(peek_error(trailing_comma));
    }
    if (*next != '"') {
        return fail(peek_error(key_must_be_string));
    }
    return true;
}

// At the opening quote of a key.
Result<std::string> Reader::read_key() {
    // Consumes the opening quote that has_next_key left in place.
    ++pos_;
    std::string key;
    if (auto read = parse_string(key); !read) {
        return fail(std::move(read.error()));
    }
    return key;
}

Result<void> Reader::parse_colon() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_object));
    }
    if (*peek != ':') {
        return fail(peek_error(expected_colon));
    }
    ++pos_;
    return {};
}

Result<void> Reader::end_object() {
    --depth_;
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_object));
    }
    if (*peek == '}') {
        ++pos_;
        return {};
    }
    // A ',' before the end reports a trailing comma; anything else reports trailing characters.
    return fail(peek_error(*peek == ',' ? trailing_comma : trailing_characters));
}

Result<Value> Reader::read_value() {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    Value value;
    switch (*peek) {
        case 'n':
            ++pos_;
            if (auto ident = parse_ident("ull"); !ident) {
                return fail(std::move(ident.error()));
            }
            return value;
        case 't':
        case 'f': {
            auto boolean = read_bool();
            if (!boolean) {
                return fail(std::move(boolean.error()));
            }
            value.kind = Value::Kind::boolean;
            value.boolean = *boolean;
            return value;
        }
        case '"': {
            auto text = read_string();
            if (!text) {
                return fail(std::move(text.error()));
            }
            value.kind = Value::Kind::string;
            value.text = std::move(*text);
            return value;
        }
        case '[': {
            // Arrays and objects recurse through read_list and read_map, with this same function
            // for each element or member.
            auto items = read_list([](Reader& reader) { return reader.read_value(); });
            if (!items) {
                return fail(std::move(items.error()));
            }
            value.kind = Value::Kind::array;
            value.items = std::move(*items);
            return value;
        }
        case '{': {
            auto members = read_map([](Reader& reader) { return reader.read_value(); });
            if (!members) {
                return fail(std::move(members.error()));
            }
            value.kind = Value::Kind::object;
            value.members = std::move(*members);
            return value;
        }
        default:
            break;
    }
    if (*peek != '-' && !is_digit(*peek)) {
        return fail(peek_error(expected_value));
    }
    const auto start = pos_;
    const bool positive = *peek != '-';
    if (!positive) {
        ++pos_;
    }
    auto number = parse_number(positive);
    if (!number) {
        return fail(std::move(number.error()));
    }
    value.kind = Value::Kind::number;
    value.number = *number;
    // Numbers keep their literal text beside the parsed Number, e.g. "1.50" and "1e2" as written.
    value.text = std::string(body_.substr(start, pos_ - start));
    return value;
}

// Skips without recursion: `open` holds the arrays and objects entered so far, innermost last.
Result<void> Reader::skip_value() {
    std::vector<char> open;
    while (true) {
        const auto peek = peek_whitespace();
        if (!peek) {
            return fail(peek_error(eof_value));
        }
        bool entered = false;
        switch (*peek) {
            case 'n':
            case 't':
            case 'f':
                ++pos_;
                if (auto ident = parse_ident(*peek == 'n'   ? "ull"
                                             : *peek == 't' ? "rue"
                                                            : "alse");
                    !ident) {
                    return ident;
                }
                break;
            case '"':
                ++pos_;
                if (auto text = skip_string(); !text) {
                    return text;
                }
                break;
            case '[':
            case '{':
                // Containers being skipped count toward the same limit as those entered by reads.
                if (depth_ + open.size() + 1 > max_depth) {
                    return fail(peek_error(recursion_limit));
                }
                open.push_back(*peek);
                ++pos_;
                entered = true;
                break;
            default:
                if (*peek != '-' && !is_digit(*peek)) {
                    return fail(peek_error(expected_value));
                }
                if (*peek == '-') {
                    ++pos_;
                }
                if (auto number = scan_number(true); !number) {
                    return number;
                }
        }
        if (open.empty()) {
            return {};
        }
        // After a value, a comma continues the innermost container and its closing bracket ends
        // it; right after an opening bracket, only the closing one is looked for.
        bool accept_comma = !entered;
        // Skipping [1,{}]: after '[' no comma is accepted, and '1' breaks out to be read; after
        // it, ',' breaks out for the next value; after '{' the '}' pops it, and then ']' pops the
        // array and ends the skip.
        while (true) {
            const char frame = open.back();
            const auto next = peek_whitespace();
            if (!next) {
                return fail(peek_error(frame == '[' ? eof_list : eof_object));
            }
            if (*next == ',' && accept_comma) {
                ++pos_;
                break;
            }
            // A closing bracket must match the innermost open one; "[1}" fails with "expected `,`
            // or `]`".
            if ((*next == ']' && frame == '[') || (*next == '}' && frame == '{')) {
                ++pos_;
                open.pop_back();
                if (open.empty()) {
                    return {};
                }
                accept_comma = true;
                continue;
            }
            if (accept_comma) {
                return fail(peek_error(frame == '[' ? expected_list_comma : expected_object_comma));
            }
            // Right after an opening bracket anything else is the first element or key, read on
            // the next pass.
            break;
        }
        // Within an object, each member after '{' or ',' needs a quoted key and a colon before its
        // value.
        if (open.back() == '{') {
            const auto quote_mark = peek_whitespace();
            if (!quote_mark) {
                return fail(peek_error(eof_object));
            }
            if (*quote_mark != '"') {
                return fail(peek_error(key_must_be_string));
            }
            ++pos_;
            if (auto key = skip_string(); !key) {
                return key;
            }
            if (auto colon = parse_colon(); !colon) {
                return colon;
            }
        }
    }
}

// Accepts a record either as an array holding exactly one element per field, in field order, or as
// an object keyed by field names. `name` serves as the expected type in type errors and in the
// length message.
Result<void> Reader::read_record(std::string_view name, std::span<const Field> fields) {
    const auto peek = peek_whitespace();
    if (!peek) {
        return fail(peek_error(eof_value));
    }
    if (*peek == '[') {
        if (auto open = enter('[', name); !open) {
            return open;
        }
        bool first = true;
        std::size_t index = 0;
        for (const auto& member : fields) {
            auto more = has_next_element(first);
            if (!more) {
                return fail(std::move(more.error()));
            }
            // Too few elements: with two fields, [1] gives "invalid length 1, expected <name> with
            // 2 elements"; too many are refused by end_array. In this form an optional field must
            // still be present.
            if (!*more) {
                return fail(
                    error(fmt::format("invalid length {}, expected {} with {} element{}", index,
                                      name, fields.size(), fields.size() == 1 ? "" : "s")));
            }
            if (auto read = member.read(*this); !read) {
                return read;
            }
            ++index;
        }
        return end_array();
    }
    if (*peek != '{') {
        return fail(invalid_type(name));
    }
    if (auto open = enter('{', name); !open) {
        return open;
    }
    std::vector<bool> seen(fields.size(), false);
    bool first = true;
    while (true) {
        auto more = has_next_key(first);
        if (!more) {
            return fail(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        auto key = read_key();
        if (!key) {
            return fail(std::move(key.error()));
        }
        // Keys match field keys exactly, case included; the values of unknown keys are skipped.
        const auto member = std::find_if(fields.begin(), fields.end(),
                                         [&](const Field& f) { return f.key == *key; });
        if (member == fields.end()) {
            if (auto colon = parse_colon(); !colon) {
                return colon;
            }
            if (auto skipped = skip_value(); !skipped) {
                return skipped;
            }
            continue;
        }
        const auto index = static_cast<std::size_t>(member - fields.begin());
        // A known key seen twice is refused, while a repeated unknown key is skipped each time.
        if (seen[index]) {
            return fail(error(fmt::format("duplicate field `{}`", member->key)));
        }
        seen[index] = true;
        if (auto colon = parse_colon(); !colon) {
            return colon;
        }
        if (auto read = member->read(*this); !read) {
            return read;
        }
    }
    // Required fields are checked in declaration order, so the first missing one is named.
    std::size_t index = 0;
    for (const auto& member : fields) {
        if (!seen[index++] && !member.optional) {
            return fail(error(fmt::format("missing field `{}`", member.key)));
        }
    }
    return end_object();
}

Result<Value> read_json_body(std::string_view body) {
    // Reads the whole body as a generic Value through the overload taking a read function.
    return read_json_body(body, [](Reader& reader) { return reader.read_value(); });
}

namespace {

// Binds `out` by reference, so the variable must still exist when read_record calls the Field;
// `read` is the Reader member that reads the value. `out` is assigned only after a successful
// read.
template <class T, class Read>
Field simple_field(std::string_view key, T& out, Read read, bool optional = false) {
    return Field{key,
                 [&out, read](Reader& reader) -> Result<void> {
                     auto value = (reader.*read)();
                     if (!value) {
                         return fail(std::move(value.error()));
                     }
                     out = std::move(*value);
                     return {};
                 },
                 optional};
}

}  // namespace

Field field(std::string_view key, std::string& out) {
    return simple_field(key, out, &Reader::read_string);
}

Field field(std::string_view key, std::optional<std::string>& out) {
    // The only optional kind: a missing key leaves `out` as it was, and null sets it to
    // std::nullopt.
    return simple_field(key, out, &Reader::read_optional_string, true);
}

Field field(std::string_view key, std::int64_t& out) {
    return simple_field(key, out, &Reader::read_i64);
}

Field field(std::string_view key, double& out) {
    return simple_field(key, out, &Reader::read_f64);
}

Field field(std::string_view key, bool& out) {
    return simple_field(key, out, &Reader::read_bool);
}

}  // namespace orvik::json
