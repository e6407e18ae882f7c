/*
 * Tests the JSON reader against records shaped like the server's. read_json_body parses a whole
 * body, refuses anything after the value, and either hands a Reader to a callback or, given no
 * callback, returns a generic Value tree. Each read_ function builds its record with read_record,
 * binding JSON names to members with field, and that same field list accepts either an object
 * keyed by name or an array that lists the values in field order. Nested records and lists come
 * from passing another reader to field or to read_list. A failure's text ends with a line and
 * column, and outcome returns it for comparison.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/orvik_configuration.hpp"
#include "json/reader.hpp"

namespace orvik::json {
namespace {

// Records shaped like the server's, read the way the record readers read them.
struct Owner {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    bool is_admin = false;
    std::string profile_picture;

    bool operator==(const Owner&) const = default;
};

// Mixes a double, a list of records and a nested record, so that field is tested with a reader for
// each kind of member.
struct Code {
    std::int64_t id = 0;
    double similarity = 0.0;
    std::vector<Owner> shared_with;
    Owner shared_by;
};

struct Os {
    // A null or absent version member leaves this empty.
    std::optional<std::string> version;
    std::string name;

    bool operator==(const Os&) const = default;
};

// The name passed to read_record appears in errors such as "expected struct Owner", and the order
// of the fields is the order the array form lists them in; any failure is passed up through fail.
Result<Owner> read_owner(Reader& reader) {
    Owner owner;
    auto read = reader.read_record(
        "struct Owner",
        {field("id", owner.id), field("name", owner.name), field("email", owner.email),
         field("isAdmin", owner.is_admin), field("profilePicture", owner.profile_picture)});
    if (!read) {
        return fail(read.error());
    }
    return owner;
}

// sharedBy takes read_owner directly, while sharedWith needs a lambda that wraps read_owner in
// read_list so that it runs once per element.
Result<Code> read_code(Reader& reader) {
    Code code;
    auto read = reader.read_record(
        "struct Code",
        {field("id", code.id), field("similarity", code.similarity),
         field("sharedWith", code.shared_with, [](Reader& r) { return r.read_list(read_owner); }),
         field("sharedBy", code.shared_by, read_owner)});
    if (!read) {
        return fail(read.error());
    }
    return code;
}

// Reads the login body: host, then token, either by name or by position.
Result<OrvikConfiguration> read_configuration(Reader& reader) {
    OrvikConfiguration configuration;
    auto read = reader.read_record(
        "struct OrvikConfiguration",
        {field("host", configuration.host), field("token", configuration.token)});
    if (!read) {
        return fail(read.error());
    }
    return configuration;
}

Result<Os> read_os(Reader& reader) {
    Os os;
    auto read =
        reader.read_record("struct Os", {field("version", os.version), field("name", os.name)});
    if (!read) {
        return fail(read.error());
    }
    return os;
}

// Reads a whole body as a list of owners, which may be empty.
Result<std::vector<Owner>> read_owners(std::string_view body) {
    return read_json_body(body, [](Reader& r) { return r.read_list(read_owner); });
}

// The display text of a failure, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// ada_json lists the members in field order, and many error columns below are counted in this
// exact text; for example, once wrapped in [ ], the value 7 of id sits at column 8.
const Owner ada{7, "Ada", "ada@example.org", true, "ada.png"};
constexpr std::string_view ada_json =
    R"({"id":7,"name":"Ada","email":"ada@example.org","isAdmin":true,"profilePicture":"ada.png"})";

// Replaces only the first occurrence. With "\"id\"" this inserts right after the opening brace,
// because id is the first key. If replace is absent, find returns npos and std::string::replace
// throws std::out_of_range.
std::string with_ada(std::string_view replace, std::string_view by) {
    std::string text(ada_json);
    text.replace(text.find(replace), replace.size(), by);
    return text;
}

TEST(JsonReader, MalformedBodiesAreRefusedWithTheirMessageAndPosition) {
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"[1,2,]", "trailing comma at line 1 column 6"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"tru e", "expected ident at line 1 column 4"},
        {"// note\n{}", "expected value at line 1 column 1"},
        {"'a'", "expected value at line 1 column 1"},
        {"NaN", "expected value at line 1 column 1"},
        {"[Infinity]", "expected value at line 1 column 2"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"a\tb\"",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
         "column 3"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(read_json_body(c.body)), c.error) << c.body;
    }
}

// With no callback the body becomes a Value. Members keep their text order with duplicates kept,
// so b appears twice; escapes, including a surrogate pair, are decoded to UTF-8; and each number
// keeps its source text, so 1.50 is not normalised, while -0 is classed as floating.
TEST(JsonReader, GenericValuesKeepOrderDuplicatesAndNumberText) {
    auto value = read_json_body(
        " {\"b\":[true,false,null],\"a\":\"\\u00e9\\ud83d\\ude00\\/\",\"b\":-0,\"n\":1.50} \r\n");
    ASSERT_TRUE(value) << value.error().text();
    ASSERT_EQ(value->kind, Value::Kind::object);
    ASSERT_EQ(value->members.size(), 4U);
    EXPECT_EQ(value->members[0].first, "b");
    EXPECT_EQ(value->members[0].second.items.size(), 3U);
    EXPECT_EQ(value->members[0].second.items[2].kind, Value::Kind::null);
    EXPECT_EQ(value->find("a")->text, "\xC3\xA9\xF0\x9F\x98\x80/");
    EXPECT_EQ(value->members[2].second.number.kind, Number::Kind::floating);
    EXPECT_EQ(value->members[2].second.text, "-0");
    EXPECT_EQ(value->find("n")->text, "1.50");
    EXPECT_EQ(value->find("n")->number.floating_value, 1.5);
    EXPECT_EQ(value->find("missing"), nullptr);
}

// max_depth nested lists are accepted and one more is refused at the bracket that passes the
// limit, column max_depth + 1. A million brackets fail at that same column, so reading stops at
// the limit instead of recursing through all of them.
TEST(JsonReader, NestingBeyondTheLimitIsRefusedWithoutExhaustingTheStack) {
    const auto nested = [](std::size_t depth, std::string_view inner = "") {
        return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
    };
    const std::string too_deep =
        "recursion limit exceeded at line 1 column " + std::to_string(max_depth + 1);
    EXPECT_EQ(outcome(read_json_body(nested(max_depth))), "ok");
    EXPECT_EQ(outcome(read_json_body(nested(max_depth + 1))), too_deep);
    EXPECT_EQ(outcome(read_json_body(std::string(1'000'000, '['))), too_deep);
    // The limit counts the levels of the record around a skipped value.
    const std::string deep_role = with_ada("\"id\"", "\"role\":" + nested(max_depth) + ",\"id\"");
    EXPECT_EQ(outcome(read_owners("[" + deep_role + "]")).substr(0, 24),
              "recursion limit exceeded");
    EXPECT_EQ(outcome(read_owners(
                  "[" + with_ada("\"id\"", "\"role\":" + nested(max_depth - 3) + ",\"id\"") + "]")),
              "ok");
    // The outer list is level 1 and the Owner object level 2, so the brackets of role start at
    // level 3, after the nine characters [{"role": . The bracket that reaches level max_depth + 1
    // is bracket number max_depth - 1, at column 9 + max_depth - 1 = max_depth + 8.
    EXPECT_EQ(outcome(read_owners(
                  "[" + with_ada("\"id\"", "\"role\":" + std::string(1'000'000, '[')) + "]")),
              "recursion limit exceeded at line 1 column " + std::to_string(max_depth + 8));
}

// An Owner reads from an object or from a five-element array. Unknown members such as role are
// skipped but still checked for syntax, though a lone surrogate escape inside them is let through,
// and a key spelled with an escape still matches id. Numbers must fit the member's type: 12.0, 1e3
// and -0 count as floating, 2^63 is an integer beyond i64, and 2^64 is beyond every integer type
// and is read as floating.
TEST(JsonReader, RecordsFollowTheObjectAndArrayRules) {
    struct Case {
        std::string body;
        std::string error;  // "ok" when the list reads as [ada]
    };
    const std::vector<Case> cases = {
        {"[" + std::string(ada_json) + "]", "ok"},
        {R"([[7,"Ada","ada@example.org",true,"ada.png"]])", "ok"},
        {"[" + with_ada("\"id\"", R"("role":{"x":[1,{"y":null}],"z":"\u0000"},"id")") + "]", "ok"},
        {"[" + with_ada("\"id\"", R"("Role":"\uDC00","id")") + "]", "ok"},
        {"[" + with_ada("\"id\"", R"("\u0069d")") + "]", "ok"},
        {"[" + with_ada("\"id\"", R"("role":[1,],"id")") + "]",
         "expected value at line 1 column 13"},
        {"[" + with_ada("\"id\"", R"("role":{"a":1,},"id")") + "]",
         "key must be a string at line 1 column 17"},
        {"[" + with_ada("\"id\"", "\"role\":\"a\x01\",\"id\"") + "]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
        {"[" +
             with_ada("\"email\":\"ada@example.org\"",
                      R"("email":"ada@example.org","email":"ada@example.org")") +
             "]",
         "duplicate field `email` at line 1 column 55"},
        {R"([{"name":"Ada","isAdmin":true,"profilePicture":""}])",
         "missing field `id` at line 1 "
         "column 49"},
        {"[" + with_ada("true", "1") + "]",
         "invalid type: integer `1`, expected a boolean at line 1 column 59"},
        {"[" + with_ada("\"Ada\"", "null") + "]",
         "invalid type: null, expected a string at line 1 column 20"},
        {"[" + with_ada("7", "12.0") + "]",
         "invalid type: floating point `12.0`, expected i64 at line 1 column 11"},
        {"[" + with_ada("7", "1e3") + "]",
         "invalid type: floating point `1000.0`, expected i64 at line 1 column 10"},
        {"[" + with_ada("7", "-0") + "]",
         "invalid type: floating point `-0.0`, expected i64 at line 1 column 9"},
        {"[" + with_ada("7", "9223372036854775808") + "]",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26"},
        {"[" + with_ada("7", "18446744073709551616") + "]",
         "invalid type: floating point `18446744073709552000.0`, expected i64 at line 1 column "
         "27"},
        {"[" + with_ada("7", "\"7\"") + "]",
         "invalid type: string \"7\", expected i64 at line 1 column 10"},
        {"[\"Ada\"]", "invalid type: string \"Ada\", expected struct Owner at line 1 column 6"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
        {R"([[7,"Ada","ada@example.org",true]])",
         "invalid length 4, expected struct Owner with 5 elements at line 1 column 32"},
        {R"([[7,"Ada","ada@example.org",true,"a",1]])", "trailing characters at line 1 column 38"},
        {R"([[7,"Ada","ada@example.org",true,"a",]])", "trailing comma at line 1 column 38"},
        {"[" + std::string(ada_json) + "] x", "trailing characters at line 1 column 93"},
    };
    for (const auto& c : cases) {
        const auto owners = read_owners(c.body);
        EXPECT_EQ(outcome(owners), c.error) << c.body;
        if (owners) {
            EXPECT_EQ(*owners, std::vector<Owner>{ada}) << c.body;
        }
    }
    // Blanks around an empty list are allowed, and the list reads as no owners.
    EXPECT_EQ(outcome(read_owners(" [ ] ")), "ok");
    EXPECT_TRUE(read_owners("[]")->empty());
}

TEST(JsonReader, NestedRecordsListsAndOptionalTexts) {
    // Members may come in any order, a nested record may use the array form, an integer such as 1
    // is accepted for a double, and INT64_MIN reads exactly.
    auto code = read_json_body(
        R"({"sharedBy":[7,"Ada","ada@example.org",true,"ada.png"],"similarity":1,)"
        R"("sharedWith":[)" +
            std::string(ada_json) + "," + std::string(ada_json) + R"(],"id":-9223372036854775808})",
        read_code);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(code->id, INT64_MIN);
    EXPECT_EQ(code->similarity, 1.0);
    EXPECT_EQ(code->shared_with, (std::vector<Owner>{ada, ada}));
    EXPECT_EQ(code->shared_by, ada);

    // A list member refuses null, a double member refuses a string, 2e308 is out of range, a
    // missing field is refused, and a bare integer cannot stand for a record.
    EXPECT_EQ(outcome(read_json_body(R"({"id":1,"similarity":1,"sharedWith":null})", read_code)),
              "invalid type: null, expected a sequence at line 1 column 40");
    EXPECT_EQ(outcome(read_json_body(R"({"id":1,"similarity":"1"})", read_code)),
              "invalid type: string \"1\", expected f64 at line 1 column 24");
    EXPECT_EQ(outcome(read_json_body(R"({"id":1,"similarity":2e308})", read_code)),
              "number out of range at line 1 column 26");
    EXPECT_EQ(outcome(read_json_body(R"({"id":1,"similarity":1,"sharedWith":[]})", read_code)),
              "missing field `sharedBy` at line 1 column 38");
    EXPECT_EQ(outcome(read_json_body(R"({"id":1,"sharedBy":1})", read_code)),
              "invalid type: integer `1`, expected struct Owner at line 1 column 20");

    struct OsCase {
        std::string body;
        std::optional<Os> os;
        std::string error;
    };
    // version may be absent or null in object form, but the array form still needs both positions,
    // with null standing for no version.
    const std::vector<OsCase> os_cases = {
        {R"({"name":"Arch"})", Os{std::nullopt, "Arch"}, "ok"},
        {R"({"version":null,"name":"Arch"})", Os{std::nullopt, "Arch"}, "ok"},
        {R"({"name":"Debian","version":"12"})", Os{"12", "Debian"}, "ok"},
        {R"([null,"Arch"])", Os{std::nullopt, "Arch"}, "ok"},
        {R"(["Arch"])", std::nullopt,
         "invalid length 1, expected struct Os with 2 elements at line 1 column 7"},
        {R"({"version":12,"name":"Arch"})", std::nullopt,
         "invalid type: integer `12`, expected a string at line 1 column 13"},
    };
    for (const auto& c : os_cases) {
        const auto os = read_json_body(c.body, read_os);
        EXPECT_EQ(outcome(os), c.error) << c.body;
        if (os && c.os) {
            EXPECT_EQ(*os, *c.os) << c.body;
        }
    }
}

// The login body may give host and token by name in any order or by position. Unknown members are
// skipped without converting their numbers, so 1e999999 is no error there. Names are
// case-sensitive, so Host leaves host missing, and a top-level string is refused.
TEST(JsonReader, LoginBodyInBothForms) {
    const OrvikConfiguration expected{"https://a.example", "t\"k"};
    struct Case {
        std::string body;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({"token":"t\"k","host":"https://a.example"})", "ok"},
        {R"(["https://a.example","t\"k"])", "ok"},
        {R"({"host":"https://a.example","token":"t\"k","extra":[1e999999]})", "ok"},
        {R"(["https://a.example"])",
         "invalid length 1, expected struct OrvikConfiguration with 2 elements at line 1 "
         "column 20"},
        {R"(["a","b","c"])", "trailing characters at line 1 column 10"},
        {R"({"Host":"a","token":"b"})", "missing field `host` at line 1 column 23"},
        {"{\"host\":\"\xFF\",\"token\":\"b\"}", "invalid unicode code point at line 1 column 11"},
        {R"("host")",
         "invalid type: string \"host\", expected struct OrvikConfiguration at line 1 column 6"},
    };
    for (const auto& c : cases) {
        const auto configuration = read_json_body(c.body, read_configuration);
        EXPECT_EQ(outcome(configuration), c.error) << c.body;
        if (configuration) {
            EXPECT_EQ(*configuration, expected) << c.body;
        }
    }
}

// read_i64 and read_f64 read the same text differently. For read_i64, an integer within i64 reads
// exactly, one that fits only u64 is an invalid value, and one below the i64 minimum is read as
// floating and refused. read_f64 rounds every number to a double, 1e-400 underflows to 0 without
// error, and -1e400 is out of range for both.
TEST(JsonReader, NumbersByMemberType) {
    struct Case {
        std::string body;
        std::string integer;  // the integer read, or the error
        std::string number;   // the double read (as %.17g), or the error
    };
    const auto i64 = [](std::string_view body) {
        auto value = read_json_body(body, [](Reader& r) { return r.read_i64(); });
        return value ? std::to_string(*value) : value.error().text();
    };
    const auto f64 = [](std::string_view body) {
        auto value = read_json_body(body, [](Reader& r) { return r.read_f64(); });
        return value ? fmt::format("{:.17g}", *value) : value.error().text();
    };
    const std::vector<Case> cases = {
        {"0", "0", "0"},
        {"-9223372036854775808", "-9223372036854775808", "-9.2233720368547758e+18"},
        {"9223372036854775807", "9223372036854775807", "9.2233720368547758e+18"},
        {"18446744073709551615",
         "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20",
         "1.8446744073709552e+19"},
        {"-9223372036854775809",
         "invalid type: floating point `-9223372036854776000.0`, expected i64 at line 1 column 20",
         "-9.2233720368547758e+18"},
        {"0.1", "invalid type: floating point `0.1`, expected i64 at line 1 column 3",
         "0.10000000000000001"},
        {"1E-7", "invalid type: floating point `0.0000001`, expected i64 at line 1 column 4",
         "9.9999999999999995e-08"},
        {"1e-400", "invalid type: floating point `0.0`, expected i64 at line 1 column 6", "0"},
        {"-1e400", "number out of range at line 1 column 6",
         "number out of range at line 1 column 6"},
        {"true", "invalid type: boolean `true`, expected i64 at line 1 column 4",
         "invalid type: boolean `true`, expected f64 at line 1 column 4"},
        {"[1]", "invalid type: sequence, expected i64 at line 1 column 0",
         "invalid type: sequence, expected f64 at line 1 column 0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(i64(c.body), c.integer) << c.body;
        EXPECT_EQ(f64(c.body), c.number) << c.body;
    }
}

}  // namespace
}  // namespace orvik::json
