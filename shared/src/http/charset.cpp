#include "http/charset.hpp"

#include <iconv.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/ascii.hpp"

namespace orvik::http {
namespace {

// Every encoding of the WHATWG Encoding Standard.
enum class Encoding : std::uint8_t {
    Utf8,
    Ibm866,
    Iso8859_2,
    Iso8859_3,
    Iso8859_4,
    Iso8859_5,
    Iso8859_6,
    Iso8859_7,
    Iso8859_8,
    Iso8859_8I,
    Iso8859_10,
    Iso8859_13,
    Iso8859_14,
    Iso8859_15,
    Iso8859_16,
    Koi8R,
    Koi8U,
    Macintosh,
    Windows874,
    Windows1250,
    Windows1251,
    Windows1252,
    Windows1253,
    Windows1254,
    Windows1255,
    Windows1256,
    Windows1257,
    Windows1258,
    XMacCyrillic,
    Gbk,
    Gb18030,
    Big5,
    EucJp,
    Iso2022Jp,
    ShiftJis,
    EucKr,
    Replacement,
    Utf16Be,
    Utf16Le,
    XUserDefined,
};

// The label table of the Encoding Standard: every label, lower case, with the encoding it names.
constexpr auto kLabels = std::to_array<std::pair<std::string_view, Encoding>>({
    // UTF-8
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    // IBM866
    {"866", Encoding::Ibm866},
    {"cp866", Encoding::Ibm866},
    {"csibm866", Encoding::Ibm866},
    {"ibm866", Encoding::Ibm866},
    // ISO-8859-2
    {"csisolatin2", Encoding::Iso8859_2},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso88592", Encoding::Iso8859_2},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"l2", Encoding::Iso8859_2},
    {"latin2", Encoding::Iso8859_2},
    // ISO-8859-3
    {"csisolatin3", Encoding::Iso8859_3},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso88593", Encoding::Iso8859_3},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"l3", Encoding::Iso8859_3},
    {"latin3", Encoding::Iso8859_3},
    // ISO-8859-4
    {"csisolatin4", Encoding::Iso8859_4},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso88594", Encoding::Iso8859_4},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"l4", Encoding::Iso8859_4},
    {"latin4", Encoding::Iso8859_4},
    // ISO-8859-5
    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"cyrillic", Encoding::Iso8859_5},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso88595", Encoding::Iso8859_5},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},
    // ISO-8859-6
    {"arabic", Encoding::Iso8859_6},
    {"asmo-708", Encoding::Iso8859_6},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"ecma-114", Encoding::Iso8859_6},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso88596", Encoding::Iso8859_6},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},
    // ISO-8859-7
    {"csisolatingreek", Encoding::Iso8859_7},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso88597", Encoding::Iso8859_7},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"sun_eu_greek", Encoding::Iso8859_7},
    // ISO-8859-8
    {"csiso88598e", Encoding::Iso8859_8},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"hebrew", Encoding::Iso8859_8},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso88598", Encoding::Iso8859_8},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"visual", Encoding::Iso8859_8},
    // ISO-8859-8-I
    {"csiso88598i", Encoding::Iso8859_8I},
    {"iso-8859-8-i", Encoding::Iso8859_8I},
    {"logical", Encoding::Iso8859_8I},
    // ISO-8859-10
    {"csisolatin6", Encoding::Iso8859_10},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso885910", Encoding::Iso8859_10},
    {"l6", Encoding::Iso8859_10},
    {"latin6", Encoding::Iso8859_10},
    // ISO-8859-13
    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso885913", Encoding::Iso8859_13},
    // ISO-8859-14
    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso885914", Encoding::Iso8859_14},
    // ISO-8859-15
    {"csisolatin9", Encoding::Iso8859_15},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso885915", Encoding::Iso8859_15},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"l9", Encoding::Iso8859_15},
    // ISO-8859-16
    {"iso-8859-16", Encoding::Iso8859_16},
    // KOI8-R
    {"cskoi8r", Encoding::Koi8R},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8_r", Encoding::Koi8R},
    // KOI8-U
    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},
    // macintosh
    {"csmacintosh", Encoding::Macintosh},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"x-mac-roman", Encoding::Macintosh},
    // windows-874
    {"dos-874", Encoding::Windows874},
    {"iso-8859-11", Encoding::Windows874},
    {"iso8859-11", Encoding::Windows874},
    {"iso885911", Encoding::Windows874},
    {"tis-620", Encoding::Windows874},
    {"windows-874", Encoding::Windows874},
    // windows-1250
    {"cp1250", Encoding::Windows1250},
    {"windows-1250", Encoding::Windows1250},
    {"x-cp1250", Encoding::Windows1250},
    // windows-1251
    {"cp1251", Encoding::Windows1251},
    {"windows-1251", Encoding::Windows1251},
    {"x-cp1251", Encoding::Windows1251},
    // windows-1252
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},
    // windows-1253
    {"cp1253", Encoding::Windows1253},
    {"windows-1253", Encoding::Windows1253},
    {"x-cp1253", Encoding::Windows1253},
    // windows-1254
    {"cp1254", Encoding::Windows1254},
    {"csisolatin5", Encoding::Windows1254},
    {"iso-8859-9", Encoding::Windows1254},
    {"iso-ir-148", Encoding::Windows1254},
    {"iso8859-9", Encoding::Windows1254},
    {"iso88599", Encoding::Windows1254},
    {"iso_8859-9", Encoding::Windows1254},
    {"iso_8859-9:1989", Encoding::Windows1254},
    {"l5", Encoding::Windows1254},
    {"latin5", Encoding::Windows1254},
    {"windows-1254", Encoding::Windows1254},
    {"x-cp1254", Encoding::Windows1254},
    // windows-1255
    {"cp1255", Encoding::Windows1255},
    {"windows-1255", Encoding::Windows1255},
    {"x-cp1255", Encoding::Windows1255},
    // windows-1256
    {"cp1256", Encoding::Windows1256},
    {"windows-1256", Encoding::Windows1256},
    {"x-cp1256", Encoding::Windows1256},
    // windows-1257
    {"cp1257", Encoding::Windows1257},
    {"windows-1257", Encoding::Windows1257},
    {"x-cp1257", Encoding::Windows1257},
    // windows-1258
    {"cp1258", Encoding::Windows1258},
    {"windows-1258", Encoding::Windows1258},
    {"x-cp1258", Encoding::Windows1258},
    // x-mac-cyrillic
    {"x-mac-cyrillic", Encoding::XMacCyrillic},
    {"x-mac-ukrainian", Encoding::XMacCyrillic},
    // GBK
    {"chinese", Encoding::Gbk},
    {"csgb2312", Encoding::Gbk},
    {"csiso58gb231280", Encoding::Gbk},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"iso-ir-58", Encoding::Gbk},
    {"x-gbk", Encoding::Gbk},
    // gb18030
    {"gb18030", Encoding::Gb18030},
    // Big5
    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"cn-big5", Encoding::Big5},
    {"csbig5", Encoding::Big5},
    {"x-x-big5", Encoding::Big5},
    // EUC-JP
    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"euc-jp", Encoding::EucJp},
    {"x-euc-jp", Encoding::EucJp},
    // ISO-2022-JP
    {"csiso2022jp", Encoding::Iso2022Jp},
    {"iso-2022-jp", Encoding::Iso2022Jp},
    // Shift_JIS
    {"csshiftjis", Encoding::ShiftJis},
    {"ms932", Encoding::ShiftJis},
    {"ms_kanji", Encoding::ShiftJis},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"windows-31j", Encoding::ShiftJis},
    {"x-sjis", Encoding::ShiftJis},
    // EUC-KR
    {"cseuckr", Encoding::EucKr},
    {"csksc56011987", Encoding::EucKr},
    {"euc-kr", Encoding::EucKr},
    {"iso-ir-149", Encoding::EucKr},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"windows-949", Encoding::EucKr},
    // replacement
    {"csiso2022kr", Encoding::Replacement},
    {"hz-gb-2312", Encoding::Replacement},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-kr", Encoding::Replacement},
    {"replacement", Encoding::Replacement},
    // UTF-16BE
    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},
    // UTF-16LE
    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    // x-user-defined
    {"x-user-defined", Encoding::XUserDefined},
});

// The glibc converter used for the encodings not decoded here, or nullptr for those that are.
// The choices follow the Encoding Standard's indexes as closely as glibc allows: the standard
// decodes GBK with its gb18030 decoder, Big5 includes HKSCS, Shift_JIS is Microsoft's code page 932
// (with the NEC and IBM extensions and ASCII in 0x5C/0x7E), and EUC-KR is the Unified Hangul Code
// superset. ISO-8859-8-I differs from ISO-8859-8 only in how text is laid out, not in its bytes.
constexpr const char* iconv_name(Encoding encoding) {
    switch (encoding) {
        case Encoding::Ibm866:
            return "IBM866";
        case Encoding::Iso8859_2:
            return "ISO-8859-2";
        case Encoding::Iso8859_3:
            return "ISO-8859-3";
        case Encoding::Iso8859_4:
            return "ISO-8859-4";
        case Encoding::Iso8859_5:
            return "ISO-8859-5";
        case Encoding::Iso8859_6:
            return "ISO-8859-6";
        case Encoding::Iso8859_7:
            return "ISO-8859-7";
        case Encoding::Iso8859_8:
        case Encoding::Iso8859_8I:
            return "ISO-8859-8";
        case Encoding::Iso8859_10:
            return "ISO-8859-10";
        case Encoding::Iso8859_13:
            return "ISO-8859-13";
        case Encoding::Iso8859_14:
            return "ISO-8859-14";
        case Encoding::Iso8859_15:
            return "ISO-8859-15";
        case Encoding::Iso8859_16:
            return "ISO-8859-16";
        case Encoding::Koi8R:
            return "KOI8-R";
        case Encoding::Koi8U:
            return "KOI8-U";
        case Encoding::Macintosh:
            return "MACINTOSH";
        case Encoding::Windows874:
            return "CP874";
        case Encoding::Windows1250:
            return "CP1250";
        case Encoding::Windows1251:
            return "CP1251";
        case Encoding::Windows1253:
            return "CP1253";
        case Encoding::Windows1254:
            return "CP1254";
        case Encoding::Windows1255:
            return "CP1255";
        case Encoding::Windows1256:
            return "CP1256";
        case Encoding::Windows1257:
            return "CP1257";
        case Encoding::Windows1258:
            return "CP1258";
        case Encoding::XMacCyrillic:
            return "MAC-CYRILLIC";
        case Encoding::Gbk:
        case Encoding::Gb18030:
            return "GB18030";
        case Encoding::Big5:
            return "BIG5-HKSCS";
        case Encoding::EucJp:
            return "EUC-JP";
        case Encoding::Iso2022Jp:
            return "ISO-2022-JP";
        case Encoding::ShiftJis:
            return "CP932";
        case Encoding::EucKr:
            return "CP949";
        case Encoding::Utf8:
        case Encoding::Windows1252:
        case Encoding::Replacement:
        case Encoding::Utf16Be:
        case Encoding::Utf16Le:
        case Encoding::XUserDefined:
            return nullptr;
    }
    return nullptr;
}

// windows-1252 for bytes 0x80..0x9F; every other byte is the code point of the same value.
constexpr std::array<char16_t, 32> kWindows1252High{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

constexpr bool is_ascii_whitespace(char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// The encoding a label names, per the standard's "get an encoding".
std::optional<Encoding> encoding_for_label(std::string_view label) {
    while (!label.empty() && is_ascii_whitespace(label.front())) {
        label.remove_prefix(1);
    }
    while (!label.empty() && is_ascii_whitespace(label.back())) {
        label.remove_suffix(1);
    }
    const auto same = [label](std::string_view known) {
        return std::ranges::equal(label, known, [](char a, char b) { return ascii_lower(a) == b; });
    };
    const auto entry = std::ranges::find_if(kLabels, [&](const auto& e) { return same(e.first); });
    if (entry == kLabels.end()) {
        return std::nullopt;
    }
    return entry->second;
}

void append_code_point(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
    return static_cast<std::uint8_t>(bytes[i]);
}

// The standard's UTF-8 decoder: a byte that cannot continue the current sequence ends it with one
// U+FFFD and is then looked at again as the start of a new one.
std::string decode_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    char32_t cp = 0;
    int needed = 0;
    int seen = 0;
    std::uint8_t lower = 0x80;
    std::uint8_t upper = 0xBF;
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::uint8_t b = byte_at(bytes, i);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out.push_back(static_cast<char>(b));
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1Fu;
            } else if (b >= 0xE0 && b <= 0xEF) {
                if (b == 0xE0) {
                    lower = 0xA0;
                } else if (b == 0xED) {
                    upper = 0x9F;
                }
                needed = 2;
                cp = b & 0x0Fu;
            } else if (b >= 0xF0 && b <= 0xF4) {
                if (b == 0xF0) {
                    lower = 0x90;
                } else if (b == 0xF4) {
                    upper = 0x8F;
                }
                needed = 3;
                cp = b & 0x07u;
            } else {
                out += kReplacementCharacter;
            }
            continue;
        }
        if (b < lower || b > upper) {
            // Leave the byte in place so that it starts the next sequence.
            cp = 0;
            needed = 0;
            seen = 0;
            lower = 0x80;
            upper = 0xBF;
            out += kReplacementCharacter;
            continue;
        }
        ++i;
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3Fu);
        if (++seen == needed) {
            append_code_point(out, cp);
            cp = 0;
            needed = 0;
            seen = 0;
        }
    }
    if (needed != 0) {
        out += kReplacementCharacter;
    }
    return out;
}

// The standard's shared UTF-16 decoder.
std::string decode_utf16(std::string_view bytes, bool big_endian) {
    std::string out;
    out.reserve(bytes.size());
    std::optional<char16_t> lead_surrogate;
    std::size_t i = 0;
    while (i + 1 < bytes.size()) {
        const auto first = byte_at(bytes, i);
        const auto second = byte_at(bytes, i + 1);
        const auto unit =
            static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
        i += 2;
        if (lead_surrogate) {
            const char16_t lead = *lead_surrogate;
            lead_surrogate.reset();
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                append_code_point(
                    out, 0x10000 + ((char32_t{lead} - 0xD800) << 10) + (char32_t{unit} - 0xDC00));
                continue;
            }
            // The unit after an unpaired lead surrogate is decoded on its own.
            out += kReplacementCharacter;
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead_surrogate = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            out += kReplacementCharacter;
        } else {
            append_code_point(out, unit);
        }
    }
    // A pending lead surrogate and an odd trailing byte together make a single error.
    if (lead_surrogate || i < bytes.size()) {
        out += kReplacementCharacter;
    }
    return out;
}

std::string decode_windows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b >= 0x80 && b <= 0x9F) {
            append_code_point(out, kWindows1252High[b - 0x80]);
        } else {
            append_code_point(out, b);
        }
    }
    return out;
}

std::string decode_x_user_defined(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        append_code_point(out, b < 0x80 ? char32_t{b} : char32_t{0xF780} + b - 0x80);
    }
    return out;
}

// Owns a conversion descriptor that turns `from` into UTF-8.
class IconvHandle {
public:
    explicit IconvHandle(const char* from) : cd_(iconv_open("UTF-8", from)) {}
    ~IconvHandle() {
        if (valid()) {
            iconv_close(cd_);
        }
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return cd_ != failed(); }
    iconv_t get() const { return cd_; }

private:
    static iconv_t failed() { return reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1)); }

    iconv_t cd_;
};

std::optional<std::string> decode_with_iconv(std::string_view bytes, const char* from) {
    const IconvHandle handle(from);
    if (!handle.valid()) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(bytes.size());
    std::array<char, 4096> buffer{};
    // iconv never writes through its input pointer; the parameter is merely not const.
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    const auto drain = [&](char* end) { out.append(buffer.data(), end); };
    while (in_left > 0) {
        char* next = buffer.data();
        std::size_t out_left = buffer.size();
        const std::size_t result = iconv(handle.get(), &in, &in_left, &next, &out_left);
        const int error = errno;
        drain(next);
        if (result != static_cast<std::size_t>(-1) || error == E2BIG) {
            continue;
        }
        // An invalid or truncated sequence: mark it and carry on with the following byte.
        out += kReplacementCharacter;
        ++in;
        --in_left;
    }
    // Let stateful converters emit whatever their shift state still holds.
    char* next = buffer.data();
    std::size_t out_left = buffer.size();
    iconv(handle.get(), nullptr, nullptr, &next, &out_left);
    drain(next);
    return out;
}

// Strips a byte-order mark and returns the encoding it announces.
std::optional<Encoding> sniff_bom(std::string_view& bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        return Encoding::Utf8;
    }
    if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        return Encoding::Utf16Be;
    }
    if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        return Encoding::Utf16Le;
    }
    return std::nullopt;
}

// HTTP token characters.
constexpr bool is_tchar(char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// A cursor over a Content-Type value.
class MediaTypeParser {
public:
    explicit MediaTypeParser(std::string_view text) : text_(text) {}

    // The value of the first charset parameter, nullopt when there is none or the text is not a
    // well-formed media type.
    std::optional<std::string> charset() {
        skip_whitespace();
        if (token().empty() || !consume('/') || token().empty()) {
            return std::nullopt;
        }
        std::optional<std::string> found;
        while (true) {
            skip_whitespace();
            if (at_end()) {
                return found;
            }
            if (!consume(';')) {
                return std::nullopt;
            }
            skip_whitespace();
            if (at_end() || peek() == ';') {
                continue;  // An empty parameter.
            }
            const std::string_view name = token();
            if (name.empty() || !consume('=')) {
                return std::nullopt;
            }
            std::optional<std::string> value = parameter_value();
            if (!value) {
                return std::nullopt;
            }
            const bool is_charset =
                std::ranges::equal(name, std::string_view("charset"),
                                   [](char a, char b) { return ascii_lower(a) == b; });
            if (is_charset && !found) {
                found = std::move(value);
            }
        }
    }

private:
    bool at_end() const { return pos_ == text_.size(); }
    char peek() const { return text_[pos_]; }

    bool consume(char c) {
        if (at_end() || peek() != c) {
            return false;
        }
        ++pos_;
        return true;
    }

    void skip_whitespace() {
        while (!at_end() && (peek() == ' ' || peek() == '\t')) {
            ++pos_;
        }
    }

    std::string_view token() {
        const std::size_t start = pos_;
        while (!at_end() && is_tchar(peek())) {
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // A token or a quoted-string (with its quoted pairs resolved); nullopt when it is neither.
    std::optional<std::string> parameter_value() {
        if (!consume('"')) {
            const std::string_view value = token();
            if (value.empty()) {
                return std::nullopt;
            }
            return std::string(value);
        }
        std::string value;
        while (!at_end()) {
            const char c = text_[pos_++];
            if (c == '"') {
                return value;
            }
            if (c == '\\') {
                if (at_end()) {
                    return std::nullopt;
                }
                value.push_back(text_[pos_++]);
            } else {
                value.push_back(c);
            }
        }
        return std::nullopt;  // Unterminated.
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

bool is_plain_visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

}  // namespace

std::string charset_from_content_type(std::optional<std::string_view> content_type) {
    static constexpr std::string_view kDefault = "utf-8";
    if (!content_type || !is_plain_visible_ascii(*content_type)) {
        return std::string(kDefault);
    }
    std::optional<std::string> label = MediaTypeParser(*content_type).charset();
    if (!label || !encoding_for_label(*label)) {
        return std::string(kDefault);
    }
    return std::move(*label);
}

std::string decode_to_utf8(std::string_view bytes, std::string_view label) {
    Encoding encoding = encoding_for_label(label).value_or(Encoding::Utf8);
    if (const std::optional<Encoding> bom = sniff_bom(bytes)) {
        encoding = *bom;
    }
    switch (encoding) {
        case Encoding::Utf8:
            return decode_utf8(bytes);
        case Encoding::Utf16Le:
            return decode_utf16(bytes, false);
        case Encoding::Utf16Be:
            return decode_utf16(bytes, true);
        case Encoding::Windows1252:
            return decode_windows1252(bytes);
        case Encoding::XUserDefined:
            return decode_x_user_defined(bytes);
        case Encoding::Replacement:
            return bytes.empty() ? std::string() : std::string(kReplacementCharacter);
        default:
            break;
    }
    if (const char* name = iconv_name(encoding)) {
        if (std::optional<std::string> decoded = decode_with_iconv(bytes, name)) {
            return std::move(*decoded);
        }
    }
    return decode_utf8(bytes);
}

}  // namespace orvik::http
