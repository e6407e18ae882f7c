#include "api/records.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::api {
namespace {

// The display text of a failure, or "ok".
template <class T>
std::string outcome(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

const Owner ada{7, "Ada", "ada@example.org", true, "ada.png"};
const Owner bob{8, "Bob", "bob@example.org", false, ""};

constexpr std::string_view ada_json =
    R"({"id":7,"name":"Ada","email":"ada@example.org","isAdmin":true,"profilePicture":"ada.png"})";
constexpr std::string_view bob_array = R"([8,"Bob","bob@example.org",false,""])";

TEST(Records, OwnerListsReadFromObjectsAndArrays) {
    struct Case {
        std::string body;
        std::string error;  // "ok" when the body reads as `expected`
        std::vector<Owner> expected;
    };
    const std::vector<Case> cases = {
        {"[" + std::string(ada_json) + "," + std::string(bob_array) + "]", "ok", {ada, bob}},
        {" [ ] ", "ok", {}},
        {R"([{"role":{"a":[1,{"b":null}]},"profilePicture":"","isAdmin":false,)"
         R"("email":"bob@example.org","name":"Bob","id":8,"x":[]}])",
         "ok",
         {bob}},
        {"", "EOF while parsing a value at line 1 column 0", {}},
        {"[] x", "trailing characters at line 1 column 4", {}},
        {R"([{"id":8,"name":"Bob","isAdmin":false,"profilePicture":""}])",
         "missing field `email` at line 1 column 57",
         {}},
        {R"([{"name":"Bob","isAdmin":false,"profilePicture":""}])",
         "missing field `id` at line 1 column 50",
         {}},
        {R"([{"id":8,"email":"b","email":"b"}])",
         "duplicate field `email` at line 1 column 28",
         {}},
        {R"([{"id":8,"name":"Bob","email":"b","is_admin":false,"profilePicture":""}])",
         "missing field `isAdmin` at line 1 column 70",
         {}},
        {R"([[8,"Bob","bob@example.org",false]])",
         "invalid length 4, expected struct Owner with 5 elements at line 1 column 33",
         {}},
        {R"({"id":8})", "invalid type: map, expected a sequence at line 1 column 0", {}},
    };
    for (const auto& c : cases) {
        const auto owners = read_owners(c.body);
        EXPECT_EQ(outcome(owners), c.error) << c.body;
        if (owners) {
            EXPECT_EQ(*owners, c.expected) << c.body;
        }
    }
}

// A code body: `mine` and `shared` are spliced in as the lists' contents.
std::string codes_body(std::string_view mine, std::string_view shared) {
    return R"({"myOneTimePasswords":[)" + std::string(mine) + R"(],"sharedOneTimePasswords":[)" +
           std::string(shared) + "]}";
}

constexpr std::string_view my_code =
    R"({"id":1,"accountName":"ada","accountIssuer":"Forge","secretKey":"JBSWY3DP",)"
    R"("canEdit":true,"brandIcon":"forge","simpleIcon":"git","brandIconSimilarity":1,)"
    R"("simpleIconSimilarity":0.5,"sharedWith":[)"
    R"({"id":8,"name":"Bob","email":"bob@example.org","isAdmin":false,"profilePicture":""}]})";

constexpr std::string_view shared_code =
    R"([2,"bob","Mail","KRSXG5A",false,"mail","envelope",0.25,0,)"
    R"({"id":7,"name":"Ada","email":"ada@example.org","isAdmin":true,"profilePicture":"ada.png",)"
    R"("extra":{"deep":[{"deeper":[null]}]}}])";

TEST(Records, OneTimePasswordsReadWithTheirNestedOwners) {
    const OneTimePassword mine{1,       "ada", "Forge", "JBSWY3DP", true,
                               "forge", "git", 1.0,     0.5,        {bob}};
    const SharedOneTimePassword theirs{2,      "bob",      "Mail", "KRSXG5A", false,
                                       "mail", "envelope", 0.25,   0.0,       ada};

    struct Case {
        std::string body;
        std::string error;  // "ok" when the body reads as `expected`
        OneTimePasswords expected;
    };
    const std::vector<Case> cases = {
        {codes_body(my_code, shared_code), "ok", {{mine}, {theirs}}},
        {codes_body("", ""), "ok", {}},
        {"[[" + std::string(my_code) + "],[]]", "ok", {{mine}, {}}},
        {R"({"sharedOneTimePasswords":[],"unused":{"a":[{"b":{}}]},"myOneTimePasswords":[]})",
         "ok",
         {}},
        {R"({"myOneTimePasswords":[]})",
         "missing field `sharedOneTimePasswords` at line 1 column 24",
         {}},
        {R"({"myOneTimePasswords":[],"myOneTimePasswords":[]})",
         "duplicate field `myOneTimePasswords` at line 1 column 45",
         {}},
        {codes_body(R"({"id":1,"sharedWith":null})", ""),
         "invalid type: null, expected a sequence at line 1 column 48",
         {}},
        {codes_body(R"({"brandIconSimilarity":"1"})", ""),
         "invalid type: string \"1\", expected f64 at line 1 column 49",
         {}},
        {codes_body(R"({"id":1,"accountName":"a"})", ""),
         "missing field `accountIssuer` at line 1 column 48",
         {}},
        {codes_body("", R"([2,"b","M","K",false,"m","e",0,0])"),
         "invalid length 9, expected struct SharedOneTimePassword with 10 elements at line 1 "
         "column 83",
         {}},
        {codes_body("", R"([2,"b","M","K",false,"m","e",0,0,[8,"Bob"]])"),
         "invalid length 2, expected struct Owner with 5 elements at line 1 column 92",
         {}},
        {"[[]]",
         "invalid length 1, expected struct OneTimePasswords with 2 elements at line 1 "
         "column 3",
         {}},
        {"null", "invalid type: null, expected struct OneTimePasswords at line 1 column 4", {}},
    };
    for (const auto& c : cases) {
        const auto codes = read_one_time_passwords(std::string_view(c.body));
        EXPECT_EQ(outcome(codes), c.error) << c.body;
        if (codes) {
            EXPECT_EQ(*codes, c.expected) << c.body;
        }
    }
}

constexpr std::string_view laptop_json =
    R"({"id":"d1","type":"computer","model":"X1","manufacturer":"Lenovo","storage":512,)"
    R"("ram":15.5,"cpu":{"model":"i7"},"os":{"version":"6.9","name":"Arch"},"eol":"2030"})";

TEST(Records, DeviceListsReadWithOptionalTextsAndNestedRecords) {
    const Device laptop{"d1",   "computer",      "X1",  "Lenovo", 512.0, 15.5,
                        {"i7"}, {"6.9", "Arch"}, "2030"};
    Device bare = laptop;
    bare.os.version = std::nullopt;
    bare.eol = std::nullopt;

    struct Case {
        std::string body;
        std::string error;  // "ok" when the body reads as `expected`
        std::vector<Device> expected;
    };
    const std::vector<Case> cases = {
        {"[" + std::string(laptop_json) + "]", "ok", {laptop}},
        {"[]", "ok", {}},
        {R"([["d1","computer","X1","Lenovo",512.0,15.5,["i7"],["6.9","Arch"],"2030"]])",
         "ok",
         {laptop}},
        {R"([["d1","computer","X1","Lenovo",512,15.5,["i7"],[null,"Arch"],null]])", "ok", {bare}},
        {R"([{"hostname":"h","id":"d1","type":"computer","model":"X1","manufacturer":"Lenovo",)"
         R"("storage":512,"ram":15.5,"cpu":{"model":"i7","cores":8},)"
         R"("os":{"name":"Arch","kernel":{"v":[1]}}}])",
         "ok",
         {bare}},
        {R"([{"id":"d1","type":"computer","model":"X1","manufacturer":"Lenovo",)"
         R"("storage":512,"ram":15.5,"cpu":{"model":"i7"},"os":{"version":null,"name":"Arch"},)"
         R"("eol":null}])",
         "ok",
         {bare}},
        {R"([{"type":"computer","model":"X1","manufacturer":"Lenovo","storage":512,"ram":1,)"
         R"("cpu":{"model":"i7"}}])",
         "missing field `id` at line 1 column 99",
         {}},
        {R"([{"id":"d1","type":"computer","model":"X1","manufacturer":"Lenovo","storage":512,)"
         R"("cpu":{"model":"i7"},"os":{"name":"Arch"}}])",
         "missing field `ram` at line 1 column 122",
         {}},
        {R"([{"os":{"version":"6.9"}}])", "missing field `name` at line 1 column 23", {}},
        {R"([{"os":["Arch"]}])",
         "invalid length 1, expected struct Os with 2 elements at line 1 column 14",
         {}},
        {R"([{"cpu":{"model":"i7","model":"i9"}}])",
         "duplicate field `model` at line 1 column 29",
         {}},
        {R"([["d1","computer","X1","Lenovo",512,15.5,["i7"],[null,"Arch"]]])",
         "invalid length 8, expected struct Device with 9 elements at line 1 column 61",
         {}},
        {"[" + std::string(laptop_json) + "," + std::string(laptop_json) +
             R"(,{"id":"d3","type":"phone","manufacturer":"F","storage":1,"ram":1,)"
             R"("cpu":["a"],"os":[null,"b"]}])",
         "missing field `model` at line 1 column 419",
         {}},
        {R"([{"id":"d1","storage":"512"}])",
         "invalid type: string \"512\", expected f64 at line 1 column 27",
         {}},
        {R"([1])", "invalid type: integer `1`, expected struct Device at line 1 column 2", {}},
    };
    for (const auto& c : cases) {
        const auto devices = read_devices(c.body);
        EXPECT_EQ(outcome(devices), c.error) << c.body;
        if (devices) {
            EXPECT_EQ(*devices, c.expected) << c.body;
        }
    }
}

TEST(Records, EndOfSupportDevicesReadAsAMapOfLists) {
    const EolDevice old_laptop{"d1", "computer", "ada-pc", "X1", "Lenovo", 512.0, 8.0, "2025-10"};
    const EolDevice old_phone{"d2", "phone", "bob-phone", "P", "F", 64.0, 4.0, std::nullopt};

    struct Case {
        std::string body;
        std::string error;  // "ok" when the body reads as `expected`
        EolDevices expected;
    };
    const std::vector<Case> cases = {
        {R"({"me":[{"id":"d1","type":"computer","hostname":"ada-pc","model":"X1",)"
         R"("manufacturer":"Lenovo","storage":512,"ram":8,"eol":"2025-10","x":{"y":[]}}],)"
         R"("Bob":[["d2","phone","bob-phone","P","F",64,4,null]],"Cy":[]})",
         "ok",
         {{"me", {old_laptop}}, {"Bob", {old_phone}}, {"Cy", {}}}},
        {"{}", "ok", {}},
        {R"({"Bob":[{"id":"d2","type":"phone","hostname":"bob-phone","model":"P",)"
         R"("manufacturer":"F","storage":64,"ram":4}]})",
         "ok",
         {{"Bob", {old_phone}}}},
        {R"({"me":[{"id":"d2","type":"phone","model":"P","manufacturer":"F","storage":64,)"
         R"("ram":4}]})",
         "missing field `hostname` at line 1 column 84",
         {}},
        {R"({"me":[["d2","phone","bob-phone","P","F",64,4]]})",
         "invalid length 7, expected struct EolDevice with 8 elements at line 1 column 45",
         {}},
        {R"({"me":[{"eol":"a","eol":null}]})", "duplicate field `eol` at line 1 column 23", {}},
        {R"({"me":null})", "invalid type: null, expected a sequence at line 1 column 10", {}},
        {"[]", "invalid type: sequence, expected a map at line 1 column 0", {}},
    };
    for (const auto& c : cases) {
        const auto devices = read_eol_devices(c.body);
        EXPECT_EQ(outcome(devices), c.error) << c.body;
        if (devices) {
            EXPECT_EQ(*devices, c.expected) << c.body;
        }
    }
}

TEST(Records, LoginCallbackBodyReadsAsConfiguration) {
    const OrvikConfiguration expected{"https://orvik.example", "t0k3n"};

    struct Case {
        std::string body;
        std::string error;  // "ok" when the body reads as `expected`
    };
    const std::vector<Case> cases = {
        {R"({"token":"t0k3n","host":"https://orvik.example"})", "ok"},
        {R"( ["https://orvik.example","t0k3n"] )", "ok"},
        {R"({"host":"https://orvik.example","token":"t0k3n","from":{"page":[1]}})", "ok"},
        {R"({"\u0068ost":"https://orvik.example","token":"t0k3n"})", "ok"},
        {R"(["https://orvik.example"])",
         "invalid length 1, expected struct OrvikConfiguration with 2 elements at line 1 column "
         "24"},
        {R"(["https://orvik.example","t0k3n","x"])", "trailing characters at line 1 column 34"},
        {R"({"host":"h"})", "missing field `token` at line 1 column 11"},
        {R"({"host":"h","token":"t","host":"h"})", "duplicate field `host` at line 1 column 30"},
        {R"({"host":"h","token":null})",
         "invalid type: null, expected a string at line 1 column 24"},
        {R"("host")",
         "invalid type: string \"host\", expected struct OrvikConfiguration at line 1 "
         "column 6"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const auto& c : cases) {
        const auto configuration = read_orvik_configuration(std::string_view(c.body));
        EXPECT_EQ(outcome(configuration), c.error) << c.body;
        if (configuration) {
            EXPECT_EQ(*configuration, expected) << c.body;
        }
    }
}

}  // namespace
}  // namespace orvik::api
