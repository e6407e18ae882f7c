#include "http/charset.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {
namespace {

using namespace std::string_view_literals;

constexpr std::string_view kFffd = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// charset_from_content_type

struct ContentTypeCase {
    std::string_view name;
    std::optional<std::string_view> header;
    std::string_view expected;
};

class CharsetFromContentType : public testing::TestWithParam<ContentTypeCase> {};

TEST_P(CharsetFromContentType, ReturnsLabelOrUtf8) {
    EXPECT_EQ(charset_from_content_type(GetParam().header), GetParam().expected);
}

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
        ContentTypeCase{"ControlCharacter", "text/plain; charset=latin1\x01", "utf-8"},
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
    [](const testing::TestParamInfo<ContentTypeCase>& info) {
        return std::string(info.param.name);
    });

// ---------------------------------------------------------------------------------------------
// decode_to_utf8

struct DecodeCase {
    std::string_view name;
    std::string_view label;
    std::string_view bytes;
    std::string_view expected;
};

class DecodeToUtf8 : public testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeToUtf8, ProducesExpectedText) {
    EXPECT_EQ(decode_to_utf8(GetParam().bytes, GetParam().label), GetParam().expected);
}

std::string case_name(const testing::TestParamInfo<DecodeCase>& info) {
    return std::string(info.param.name);
}

// Labels reach the right encoding: each byte sequence below decodes differently under the
// neighbouring encodings a wrong table entry would pick.
INSTANTIATE_TEST_SUITE_P(
    Labels, DecodeToUtf8,
    testing::Values(DecodeCase{"Utf8", "utf-8", "\xC3\xBC", "ü"},
                    DecodeCase{"Utf8Alias", "unicode-1-1-utf-8", "\xC3\xBC", "ü"},
                    DecodeCase{"Utf8AliasUnicode20", "x-unicode20utf8", "\xC3\xBC", "ü"},
                    DecodeCase{"Latin1IsWindows1252", "latin1", "Gr\xFC\xDF \x80", "Grüß €"},
                    DecodeCase{"Iso88591IsWindows1252", "ISO-8859-1", "Gr\xFC\xDF", "Grüß"},
                    DecodeCase{"AsciiIsWindows1252", "us-ascii", "\x80", "€"},
                    DecodeCase{"AnsiIsWindows1252", "ansi_x3.4-1968", "\x99", "™"},
                    DecodeCase{"CaseAndWhitespaceIgnored", " \t\n\f\rLATIN1\r\n", "\x80", "€"},
                    DecodeCase{"Utf16IsLittleEndian", "utf-16", "A\x00\xAC\x20"sv, "A€"},
                    DecodeCase{"Ucs2IsLittleEndian", "ucs-2", "A\x00"sv, "A"},
                    DecodeCase{"UnicodeIsLittleEndian", "unicode", "\xAC\x20"sv, "€"},
                    DecodeCase{"Utf16Be", "utf-16be", "\x20\xAC\x00\x41"sv, "€A"},
                    DecodeCase{"UnicodeFffeIsBigEndian", "unicodefffe", "\x00\x41"sv, "A"},
                    DecodeCase{"XUserDefined", "x-user-defined", "a\x80\xFF", "a\uF780\uF7FF"},
                    DecodeCase{"Iso2022KrIsReplacement", "iso-2022-kr", "abc", kFffd},
                    DecodeCase{"Csiso2022KrIsReplacement", "csiso2022kr", "abc", kFffd},
                    DecodeCase{"HzIsReplacement", "hz-gb-2312", "abc", kFffd},
                    DecodeCase{"Iso2022CnExtIsReplacement", "iso-2022-cn-ext", "x", kFffd},
                    DecodeCase{"Replacement", "replacement", "\x00"sv, kFffd},
                    DecodeCase{"Koi8R", "koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},
                    DecodeCase{"Koi8Alias", "koi", "\xC1", "а"},
                    DecodeCase{"Koi8U", "koi8-u", "\xA4\xB7", "єЇ"},
                    DecodeCase{"Iso88592", "iso-8859-2", "\xB1\xE6\xEA", "ąćę"},
                    DecodeCase{"Latin2", "latin2", "\xB1", "ą"},
                    DecodeCase{"Iso88595", "cyrillic", "\xB0", "А"},
                    DecodeCase{"Iso88597", "greek", "\xE1", "α"},
                    DecodeCase{"Iso88598I", "logical", "\xE0", "א"},
                    DecodeCase{"Iso885915", "l9", "\xA4", "€"},
                    DecodeCase{"Iso88599IsWindows1254", "latin5", "\x80\xD0", "€Ğ"},
                    DecodeCase{"Tis620IsWindows874", "tis-620", "\x80\xA1", "€ก"},
                    DecodeCase{"Windows1250", "cp1250", "\x8A", "Š"},
                    DecodeCase{"Windows1251", "windows-1251", "\xC0", "А"},
                    DecodeCase{"Macintosh", "mac", "\x80", "Ä"},
                    DecodeCase{"Ibm866", "866", "\x80", "А"},
                    DecodeCase{"MacUkrainian", "x-mac-ukrainian", "\xA2", "Ґ"},
                    DecodeCase{"Gb2312", "gb2312", "\xC4\xE3", "你"},
                    DecodeCase{"GbkTakesFourByteSequences", "gbk", "\x81\x30\x81\x30", "\u0080"},
                    DecodeCase{"Gb18030", "gb18030", "\xC4\xE3\x81\x30\x81\x30", "你\u0080"},
                    DecodeCase{"Big5", "big5", "\xA4\xA4", "中"},
                    DecodeCase{"Big5Hkscs", "big5-hkscs", "\x88\x40", "\u31C0"},
                    DecodeCase{"EucJp", "euc-jp", "\xC6\xFC", "日"},
                    DecodeCase{"Iso2022Jp", "iso-2022-jp", "a\x1B$B\x46\x7C\x1B(Bb", "a日b"},
                    DecodeCase{"ShiftJis", "shift_jis", "\x93\xFA\x96\x7B", "日本"},
                    DecodeCase{"ShiftJisKeepsAscii", "sjis", "\\~", "\\~"},
                    DecodeCase{"ShiftJisNecExtension", "windows-31j", "\x87\x40", "①"},
                    DecodeCase{"EucKr", "euc-kr", "\xC7\xD1", "한"},
                    DecodeCase{"EucKrUhcExtension", "korean", "\x81\x41", "갂"},
                    DecodeCase{"UnknownLabelIsUtf8", "x-bogus", "\xC3\xBC", "ü"},
                    DecodeCase{"EmptyLabelIsUtf8", "", "\xC3\xBC", "ü"},
                    DecodeCase{"LabelOnlyIconvKnowsIsUtf8", "utf-7", "+AKM-", "+AKM-"}),
    case_name);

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
    EXPECT_EQ(decode_to_utf8(bytes, "euc-kr"), expected);
}

TEST(DecodeToUtf8Iconv, StatefulEncodingKeepsShiftAcrossErrors) {
    // An invalid byte inside a two-byte run does not drop the run's shift state.
    EXPECT_EQ(decode_to_utf8("\x1B$B\x46\x7C\x80\x46\x7C\x1B(B!", "iso-2022-jp"), "日\uFFFD日!");
}

}  // namespace
}  // namespace orvik::http
