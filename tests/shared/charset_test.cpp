/*
 * Tests the charset helpers of the HTTP layer. charset_from_content_type pulls the charset label
 * out of a Content-Type header and returns it as written, or "utf-8" when the header is absent or
 * malformed or the label is unknown. decode_to_utf8 turns bytes in a labelled encoding into UTF-8.
 * A byte order mark overrides the label, an unknown label falls back to UTF-8, and each invalid
 * sequence becomes U+FFFD. Every suite is table driven: each case's name becomes its gtest name
 * and is also what a failure prints.
 */
#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {
namespace {

using namespace std::string_view_literals;

// U+FFFD as UTF-8, the replacement character that decode errors here yield.
constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// charset_from_content_type

struct ContentTypeCase {
    // Becomes part of the gtest test name, so it may hold only letters, digits and underscores.
    std::string_view name;
    // nullopt stands for a response that has no Content-Type header at all.
    std::optional<std::string_view> header;
    std::string_view expected;
};

// Test names already say which case it is; print just that.
void PrintTo(const ContentTypeCase& c, std::ostream* out) {
    *out << c.name;
}

// Parameterised by ContentTypeCase, so each table row below runs as its own test.
class CharsetFromContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(CharsetFromContentType, ReturnsLabelOrUtf8) {
    // The label comes back exactly as written, with its case kept (for example, "ISO-8859-1" stays
    // upper case), not as a canonical encoding name.
    EXPECT_EQ(charset_from_content_type(GetParam().header), GetParam().expected);
}

// The table pins the parser's rules. The charset name is matched without regard to case, quoted
// values lose their quotes and backslash escapes, and the first charset wins. Blanks around the
// type and around each ';' are allowed. Any malformed part anywhere falls back to "utf-8": a
// missing subtype or '=', blanks around '=', a line feed, a non-ASCII byte, or a control byte
// other than tab inside quotes. An unknown label, or one such as utf-7 that is outside the known
// set, also falls back, while a label that maps to the replacement encoding is returned.
INSTANTIATE_TEST_SUITE_P(
    Cases, CharsetFromContentType,
    testing::Values(
        ContentTypeCase{"Missing", std::nullopt, "utf-8"}, ContentTypeCase{"Empty", "", "utf-8"},
        ContentTypeCase{"NoParameters", "text/plain", "utf-8"},
        ContentTypeCase{"OtherParameterOnly", "text/plain; format=flowed", "utf-8"},
        ContentTypeCase{"TokenValue", "text/plain; charset=ISO-8859-1", "ISO-8859-1"},
        ContentTypeCase{"NoSpace", "text/html;charset=koi8-r", "koi8-r"},
        ContentTypeCase{"QuotedValue", "text/html; charset=\"windows-1251\"", "windows-1251"},
        ContentTypeCase{"QuotedPair", "text/html; charset=\"lat\\in1\"", "latin1"},
        ContentTypeCase{"UpperCaseName", "text/plain; CHARSET=Shift_JIS", "Shift_JIS"},
        ContentTypeCase{"MixedCaseName", "text/plain; ChArSeT=utf-16le", "utf-16le"},
        ContentTypeCase{"AfterOtherParameters",
                        "multipart/mixed; boundary=\"a;b=c\"; format=x; charset=latin2", "latin2"},
        ContentTypeCase{"FirstCharsetWins", "text/plain; charset=latin1; charset=koi8-r", "latin1"},
        ContentTypeCase{"SurroundingWhitespace", " \ttext/plain ;\tcharset=euc-kr \t", "euc-kr"},
        ContentTypeCase{"EmptyParameters", "text/plain;; charset=gbk;", "gbk"},
        ContentTypeCase{"ReplacementLabelIsKnown", "text/html; charset=iso-2022-kr", "iso-2022-kr"},
        ContentTypeCase{"UnknownLabel", "text/plain; charset=x-bogus", "utf-8"},
        ContentTypeCase{"LabelOnlyIconvKnows", "text/plain; charset=utf-7", "utf-8"},
        ContentTypeCase{"EmptyValue", "text/plain; charset=", "utf-8"},
        ContentTypeCase{"EmptyQuotedValue", "text/plain; charset=\"\"", "utf-8"},
        ContentTypeCase{"NonAsciiElsewhere", "text/plain; title=caf\xC3\xA9; charset=latin1",
                        "utf-8"},
        ContentTypeCase{"ControlInQuotedParameter", "text/plain; title=\"a\x01\"; charset=latin1",
                        "utf-8"},
        ContentTypeCase{"DeleteInQuotedParameter", "text/plain; title=\"a\x7F\"; charset=latin1",
                        "utf-8"},
        ContentTypeCase{"TabInQuotedParameter", "text/plain; title=\"a\tb\"; charset=latin1",
                        "latin1"},
        ContentTypeCase{"LineFeed", "text/plain;\ncharset=latin1", "utf-8"},
        ContentTypeCase{"NoSubtype", "text; charset=latin1", "utf-8"},
        ContentTypeCase{"EmptyType", "/plain; charset=latin1", "utf-8"},
        ContentTypeCase{"EmptySubtype", "text/; charset=latin1", "utf-8"},
        ContentTypeCase{"SpaceInType", "te xt/plain; charset=latin1", "utf-8"},
        ContentTypeCase{"MissingSemicolon", "text/plain charset=latin1", "utf-8"},
        ContentTypeCase{"MissingEquals", "text/plain; charset latin1", "utf-8"},
        ContentTypeCase{"SpaceAroundEquals", "text/plain; charset = latin1", "utf-8"},
        ContentTypeCase{"EmptyParameterName", "text/plain; =latin1", "utf-8"},
        ContentTypeCase{"UnterminatedQuote", "text/plain; charset=\"latin1", "utf-8"},
        ContentTypeCase{"TextAfterQuote", "text/plain; charset=\"latin1\"x", "utf-8"},
        ContentTypeCase{"ValueWithSpace", "text/plain; charset=lat in1", "utf-8"},
        ContentTypeCase{"MalformedLaterParameter", "text/plain; charset=latin1; x", "utf-8"}),
    [](const testing::TestParamInfo<ContentTypeCase>& param_info) {
        // Uses each case's own name as the suffix of its test name.
        return std::string(param_info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// decode_to_utf8

struct DecodeCase {
    // Names the test case, as in ContentTypeCase.
    std::string_view name;
    // Passed straight to decode_to_utf8; it may be empty, unknown or padded with blanks.
    std::string_view label;
    // A string_view, so cases built with the sv suffix keep embedded NUL bytes.
    std::string_view bytes;
    std::string_view expected;
};

void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

// One fixture shared by the Encodings, ByteOrderMarks, Utf8Errors, Utf16Errors, SingleByte and
// IconvErrors suites below.
class DecodeToUtf8 : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeToUtf8, ProducesExpectedText) {
    // The Encodings suite shows how labels are read: case and leading or trailing ASCII whitespace
    // are ignored, but inner whitespace is not, so "latin 1" is an unknown label and the bytes
    // decode as UTF-8. Labels that iconv knows but the fixed label set lacks, such as utf-7, fall
    // back to UTF-8 as well.
    EXPECT_EQ(decode_to_utf8(GetParam().bytes, GetParam().label), GetParam().expected);
}

// Passed to every instantiation below, so each row's name becomes its test name.
std::string case_name(const testing::TestParamInfo<DecodeCase>& info) {
    return std::string(info.param.name);
}

// Every label of the Encoding Standard, grouped by the encoding it names, with bytes that decode
// to the given text in that encoding (and to something else in UTF-8, the fallback).
struct LabelGroup {
    // Split by split_labels; every label in the group must behave identically.
    std::string_view labels;  // Space-separated.
    std::string_view bytes;
    std::string_view expected;
};

// Each group pairs one short byte sample with the text it must decode to under every label in that
// group. Samples containing a NUL byte use the sv suffix, because a plain literal turned into a
// string_view stops at the first NUL. The group that maps to the replacement encoding expects a
// single U+FFFD even for plain ASCII input.
constexpr LabelGroup kLabelGroups[] = {
    {"unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8", "\xC3\xBC", "ü"},
    {"866 cp866 csibm866 ibm866", "\x80", "А"},
    {"csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2",
     "\xB1", "ą"},
    {"csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3",
     "\xA1", "Ħ"},
    {"csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4",
     "\xA2", "ĸ"},
    {"csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 "
     "iso_8859-5:1988",
     "\xB0", "А"},
    {"arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
     "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987",
     "\xC7", "ا"},
    {"csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
     "iso_8859-7 iso_8859-7:1987 sun_eu_greek",
     "\xE1", "α"},
    {"csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
     "iso_8859-8 iso_8859-8:1988 visual",
     "\xE0", "א"},
    {"csiso88598i iso-8859-8-i logical", "\xE0", "א"},
    {"csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6", "\xA2", "Ē"},
    {"iso-8859-13 iso8859-13 iso885913", "\xA1", "”"},
    {"iso-8859-14 iso8859-14 iso885914", "\xA1", "Ḃ"},
    {"csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9", "\xA4", "€"},
    {"iso-8859-16", "\xA2", "ą"},
    {"cskoi8r koi koi8 koi8-r koi8_r", "\xC1", "а"},
    {"koi8-ru koi8-u", "\xA4", "є"},
    {"csmacintosh mac macintosh x-mac-roman", "\x80", "Ä"},
    {"dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874", "\xA1", "ก"},
    {"cp1250 windows-1250 x-cp1250", "\xA5", "Ą"},
    {"cp1251 windows-1251 x-cp1251", "\xC0", "А"},
    {"ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 "
     "iso88591 iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252",
     "\x80", "€"},
    {"cp1253 windows-1253 x-cp1253", "\xE1", "α"},
    {"cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
     "latin5 windows-1254 x-cp1254",
     "\xD0", "Ğ"},
    {"cp1255 windows-1255 x-cp1255", "\xE0", "א"},
    {"cp1256 windows-1256 x-cp1256", "\xC7", "ا"},
    {"cp1257 windows-1257 x-cp1257", "\xC0", "Ą"},
    {"cp1258 windows-1258 x-cp1258", "\xC3", "Ă"},
    {"x-mac-cyrillic x-mac-ukrainian", "\x80", "А"},
    {"chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk", "\xC4\xE3",
     "你"},
    {"gb18030", "\x81\x30\x81\x30", "\u0080"},
    {"big5 big5-hkscs cn-big5 csbig5 x-x-big5", "\xA4\xA4", "中"},
    {"cseucpkdfmtjapanese euc-jp x-euc-jp", "\xC6\xFC", "日"},
    {"csiso2022jp iso-2022-jp", "\x1B$B\x46\x7C\x1B(B", "日"},
    {"csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis", "\x93\xFA", "日"},
    {"cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
     "ksc_5601 windows-949",
     "\xC7\xD1", "한"},
    {"csiso2022kr hz-gb-2312 iso-2022-cn iso-2022-cn-ext iso-2022-kr replacement", "a", kFffd},
    {"unicodefffe utf-16be", "\x00\x41"sv, "A"},
    {"csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le", "\x41\x00"sv, "A"},
    {"x-user-defined", "\x80", "\uF780"},
};

// Splits on single spaces. For the last label, find returns npos, substr(0, npos) takes the rest
// and remove_prefix empties the view, which ends the loop. For example, "l1 latin1" gives "l1" and
// "latin1". Two spaces in a row would give an empty label.
std::vector<std::string_view> split_labels(std::string_view labels) {
    std::vector<std::string_view> out;
    while (!labels.empty()) {
        const std::size_t space = labels.find(' ');
        out.push_back(labels.substr(0, space));
        labels.remove_prefix(space == std::string_view::npos ? labels.size() : space + 1);
    }
    return out;
}

// Each label is checked twice: quoted inside a header, where it must come back unchanged, and as a
// decode label, where it must turn the group's sample into the group's text rather than into the
// UTF-8 fallback.
TEST(EncodingLabels, EveryLabelIsKnownAndNamesItsEncoding) {
    for (const LabelGroup& group : kLabelGroups) {
        for (const std::string_view label : split_labels(group.labels)) {
            // Names the label in any failure, since one test covers every label.
            SCOPED_TRACE(label);
            const std::string header = "text/plain; charset=\"" + std::string(label) + "\"";
            EXPECT_EQ(charset_from_content_type(header), label);
            EXPECT_EQ(decode_to_utf8(group.bytes, label), group.expected);
        }
    }
}

// Behaviour of particular labels and encodings beyond the basic mapping.
INSTANTIATE_TEST_SUITE_P(
    Encodings, DecodeToUtf8,
    testing::Values(
        DecodeCase{"Iso88591IsWindows1252", "ISO-8859-1", "Gr\xFC\xDF \x80", "Grüß €"},
        DecodeCase{"CaseAndWhitespaceIgnored", " \t\n\f\rLATIN1\r\n", "\x80", "€"},
        DecodeCase{"UpperCaseIconvLabel", "KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
        DecodeCase{"InnerWhitespaceNotTrimmed", "latin 1", "\xC3\xBC", "ü"},
        DecodeCase{"Utf16LeText", "utf-16", "A\x00\xAC\x20"sv, "A€"},
        DecodeCase{"Utf16BeText", "utf-16be", "\x20\xAC\x00\x41"sv, "€A"},
        DecodeCase{"Iso88592Text", "latin2", "\xB1\xE6\xEA", "ąćę"},
        DecodeCase{"Iso88599IsWindows1254", "latin5", "\x80", "€"},
        DecodeCase{"Tis620IsWindows874", "tis-620", "\x80", "€"},
        DecodeCase{"MacCyrillicHasUkrainianLetters", "x-mac-cyrillic", "\xA2\xB6", "Ґґ"},
        DecodeCase{"GbkTakesFourByteSequences", "gbk", "\x81\x30\x81\x30", "\u0080"},
        DecodeCase{"Big5IncludesHkscs", "big5", "\x88\x40", "\u31C0"},
        DecodeCase{"Iso2022JpBackToAscii", "iso-2022-jp", "a\x1B$B\x46\x7C\x1B(Bb", "a日b"},
        DecodeCase{"ShiftJisText", "shift_jis", "\x93\xFA\x96\x7B", "日本"},
        DecodeCase{"ShiftJisKeepsAscii", "sjis", "\\~", "\\~"},
        DecodeCase{"ShiftJisNecExtension", "shift_jis", "\x87\x40", "①"},
        DecodeCase{"EucKrUhcExtension", "euc-kr", "\x81\x41", "갂"},
        DecodeCase{"UnknownLabelIsUtf8", "x-bogus", "\xC3\xBC", "ü"},
        DecodeCase{"EmptyLabelIsUtf8", "", "\xC3\xBC", "ü"},
        DecodeCase{"LabelOnlyIconvKnowsIsUtf8", "utf-7", "+AKM-", "+AKM-"}),
    case_name);

// A byte order mark decides the encoding whatever the label says, even over iconv-backed and
// replacement labels. Only the first mark is dropped, a mark cut short is decoded as ordinary
// bytes, and a UTF-16 mark is honoured under a utf-8 label.
INSTANTIATE_TEST_SUITE_P(
    ByteOrderMarks, DecodeToUtf8,
    testing::Values(
        DecodeCase{"Utf8BomDropped", "utf-8",
                   "\xEF\xBB\xBF"
                   "abc",
                   "abc"},
        DecodeCase{"Utf8BomOverridesLatin1", "latin1", "\xEF\xBB\xBF\xC3\xBC", "ü"},
        DecodeCase{"Utf16LeBomOverridesLatin1", "latin1", "\xFF\xFE\x41\x00\xAC\x20"sv, "A€"},
        DecodeCase{"Utf16BeBomOverridesLatin1", "latin1", "\xFE\xFF\x00\x41\x20\xAC"sv, "A€"},
        DecodeCase{"Utf16BeBomOverridesUtf16Le", "utf-16le", "\xFE\xFF\x00\x41"sv, "A"},
        DecodeCase{"Utf16LeBomOverridesUtf16Be", "utf-16be", "\xFF\xFE\x41\x00"sv, "A"},
        DecodeCase{"BomOverridesIconvEncoding", "shift_jis", "\xEF\xBB\xBF\xE6\x97\xA5", "日"},
        DecodeCase{"BomOverridesReplacement", "iso-2022-kr", "\xEF\xBB\xBFok", "ok"},
        DecodeCase{"BomOnly", "utf-8", "\xEF\xBB\xBF", ""},
        DecodeCase{"OnlyFirstBomDropped", "utf-8", "\xEF\xBB\xBF\xEF\xBB\xBF", "\uFEFF"},
        DecodeCase{"TruncatedBomIsNotABom", "utf-8", "\xEF\xBB", kFffd},
        DecodeCase{"Utf16BomInUtf8Label", "utf-8", "\xFF\xFE\x41\x00"sv, "A"}),
    case_name);

// One U+FFFD per maximal subpart: a byte that cannot continue a sequence ends it and starts anew.
INSTANTIATE_TEST_SUITE_P(
    Utf8Errors, DecodeToUtf8,
    testing::Values(
        DecodeCase{"Valid", "utf-8", "a\xE2\x82\xAC\xF0\x9F\x98\x80", "a€😀"},
        DecodeCase{"TruncatedFourByteThenAscii", "utf-8",
                   "\xF0\x9F\x98"
                   "A",
                   "\uFFFD"
                   "A"},
        DecodeCase{"OverlongTwoByte", "utf-8", "\xC0\x80", "\uFFFD\uFFFD"},
        DecodeCase{"OverlongThreeByte", "utf-8", "\xE0\x80\xAF", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"Surrogate", "utf-8", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"AboveMaximum", "utf-8", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"HighestCodePoint", "utf-8", "\xF4\x8F\xBF\xBF", "\U0010FFFF"},
        DecodeCase{"InvalidLeadBytes", "utf-8", "\xF5\xFF\xC1", "\uFFFD\uFFFD\uFFFD"},
        DecodeCase{"LoneContinuations", "utf-8", "\x80\xBF", "\uFFFD\uFFFD"},
        DecodeCase{"TruncatedAtEnd", "utf-8", "x\xE2\x82", "x\uFFFD"},
        DecodeCase{"InterruptedByLeadByte", "utf-8", "\xE2\x82\xE2\x82\xAC", "\uFFFD€"},
        DecodeCase{"MixedSubparts", "utf-8", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
                   "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
        DecodeCase{"NulKept", "utf-8",
                   "a\x00"
                   "b"sv,
                   "a\x00"
                   "b"sv}),
    case_name);

// A surrogate pair becomes one code point. A lone lead or trail surrogate becomes one U+FFFD, and
// decoding resumes at the next unit, which may start a valid pair. A trailing odd byte also
// becomes one U+FFFD, but a lead surrogate followed by an odd byte at the end together yields only
// one.
INSTANTIATE_TEST_SUITE_P(
    Utf16Errors, DecodeToUtf8,
    testing::Values(DecodeCase{"SurrogatePairLe", "utf-16le", "\x3D\xD8\x00\xDE"sv, "😀"},
                    DecodeCase{"SurrogatePairBe", "utf-16be", "\xD8\x3D\xDE\x00"sv, "😀"},
                    DecodeCase{"LoneLeadThenUnitLe", "utf-16le", "\x3D\xD8\x41\x00"sv, "\uFFFDA"},
                    DecodeCase{"LoneLeadThenPairLe", "utf-16le", "\x3D\xD8\x3D\xD8\x00\xDE"sv,
                               "\uFFFD😀"},
                    DecodeCase{"LoneTrailLe", "utf-16le", "\x00\xDC\x41\x00"sv, "\uFFFDA"},
                    DecodeCase{"LoneTrailBe", "utf-16be", "\xDC\x00"sv, "\uFFFD"},
                    DecodeCase{"LeadAtEndLe", "utf-16le", "\x41\x00\x3D\xD8"sv, "A\uFFFD"},
                    DecodeCase{"OddTrailingByteLe", "utf-16le", "\x41\x00\x42"sv, "A\uFFFD"},
                    DecodeCase{"OddTrailingByteBe", "utf-16be", "\x00\x41\x00"sv, "A\uFFFD"},
                    DecodeCase{"LeadAndOddByteOneError", "utf-16le", "\x3D\xD8\x00"sv, "\uFFFD"}),
    case_name);

// In windows-1252, bytes with no assigned character pass through as the C1 control with the same
// number instead of becoming U+FFFD. The replacement encoding turns empty input into empty output
// and any non-empty input, however long, into exactly one U+FFFD.
INSTANTIATE_TEST_SUITE_P(
    SingleByte, DecodeToUtf8,
    testing::Values(
        DecodeCase{"Windows1252Euro", "windows-1252", "\x80", "€"},
        DecodeCase{"Windows1252UnassignedIsControl", "windows-1252", "\x81\x8D\x8F\x90\x9D",
                   "\u0081\u008D\u008F\u0090\u009D"},
        DecodeCase{"Windows1252Punctuation", "windows-1252", "\x82\x85\x91\x92\x93\x94\x96\x97",
                   "‚…‘’“”–—"},
        DecodeCase{"Windows1252Letters", "windows-1252", "\x8A\x8C\x8E\x9A\x9C\x9E\x9F", "ŠŒŽšœžŸ"},
        DecodeCase{"Windows1252Latin1Half", "windows-1252", "\xA0\xA9\xFF", "\u00A0©ÿ"},
        DecodeCase{"Windows1252AsciiAndNul", "windows-1252", "A\x00\x7F"sv, "A\x00\x7F"sv},
        DecodeCase{"XUserDefinedBoundaries", "x-user-defined", "\x7F\x80\xC0", "\x7F\uF780\uF7C0"},
        DecodeCase{"ReplacementEmpty", "replacement", "", ""},
        DecodeCase{"ReplacementLongInput", "hz-gb-2312", "~{<:Ky2;S{#,~}", kFffd}),
    case_name);

// Sequences iconv rejects become U+FFFD and decoding resumes at the next byte.
INSTANTIATE_TEST_SUITE_P(
    IconvErrors, DecodeToUtf8,
    testing::Values(DecodeCase{"UndefinedSingleByte", "iso-8859-3",
                               "a\xA5"
                               "b",
                               "a\uFFFD"
                               "b"},
                    DecodeCase{"TruncatedShiftJisAtEnd", "shift_jis", "\x93\xFA\x93", "日\uFFFD"},
                    DecodeCase{"ShiftJisBadTrailThenAscii", "shift_jis",
                               "\x93\x0A"
                               "A",
                               "\uFFFD\nA"},
                    DecodeCase{"TruncatedEucKrAtEnd", "euc-kr", "a\xC7", "a\uFFFD"},
                    DecodeCase{"GbkBadTrailKeptAsAscii", "gbk", "\x81\x7F", "\uFFFD\x7F"}),
    case_name);

// Output larger than one conversion buffer must come through whole and in order.
TEST(DecodeToUtf8Iconv, LongInputSurvivesBufferBoundaries) {
    // Builds 5000 two-byte characters and adds an invalid byte after each iteration where i is a
    // multiple of 997, which happens for i = 0, 997, 1994, 2991, 3988 and 4985. That gives 6
    // replacement characters spread through the output, each of which restarts the conversion
    // mid-stream.
    std::string bytes;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        bytes += "\xC7\xD1";
        expected += "한";
        if (i % 997 == 0) {
            bytes += "\xFF";
            expected += kFffd;
        }
    }
    // Every character and every replacement must appear in its original position, with nothing
    // lost or repeated.
    EXPECT_EQ(decode_to_utf8(bytes, "euc-kr"), expected);
}

// The invalid byte costs one U+FFFD, the next pair still decodes in the two-byte mode, and the
// escape back to ASCII still applies, so the final '!' comes through.
TEST(DecodeToUtf8Iconv, StatefulEncodingKeepsShiftAcrossErrors) {
    // An invalid byte inside a two-byte run does not drop the run's shift state.
    EXPECT_EQ(decode_to_utf8("\x1B$B\x46\x7C\x80\x46\x7C\x1B(B!", "iso-2022-jp"), "日\uFFFD日!");
}

}  // namespace
}  // namespace orvik::http
