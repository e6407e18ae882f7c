// The JSON form of the inventory record: key order, absent members, numbers and strings.

#include "collector/device_info.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

namespace orvik::collector {
namespace {

// The start of every record's JSON: id, model and manufacturer are written even when empty, and
// every other member is left out until it is set. The closing brace is left off so that tests can
// append members or end the object.
constexpr const char* kBare = R"({"id":"","model":"","manufacturer":"")";

// Sets every member, so its expected JSON below covers each key; the two drives make the array
// separator appear, and cpu mixes doubles with integer counts.
DeviceInfo full_record() {
    DeviceInfo info;
    info.id = "0123abcd";
    info.hostname = "desk";
    info.model = "ThinkPad";
    info.manufacturer = "LENOVO";
    info.os = api::Os{"2024.1", "Arch Linux"};
    info.storage = 1.5;
    info.ram = 16.0;
    info.cpu = CpuInfo{"AMD", "Ryzen 7", 0.0036, 8, 16};
    info.bios = Bios{"LENOVO", "N1ET"};
    info.mainboard = Mainboard{"LENOVO", "SDK0", "20XW"};
    info.kernel = Kernel{"6.8.1-arch1", "x86_64"};
    info.drives =
        std::vector<Drive>{{"nvme0n1", "0x144d", "Samsung", 1.0}, {"sda", "ATA", "Disk", 0.5}};
    return info;
}

// The JSON text of a record that has only `ram` set to `value`, reduced to that number.
std::string number_form(double value) {
    DeviceInfo info;
    info.ram = value;
    const std::string json = to_json(info);
    const std::string prefix = std::string(kBare) + R"(,"ram":)";
    EXPECT_TRUE(json.starts_with(prefix)) << json;
    EXPECT_TRUE(json.ends_with("}")) << json;
    // For ram set to 16.0 the JSON is the bare prefix, then ,"ram":16.0, then }, so what lies
    // between the prefix and the last brace is 16.0.
    return json.substr(prefix.size(), json.size() - prefix.size() - 1);
}

// The expected text fixes the rules: no blanks, members in declared order inside nested records
// too, doubles with a fraction even when integral (16.0, 1.0), and counts as plain integers.
TEST(DeviceInfoJson, WritesEveryMemberCompactlyInDeclaredOrder) {
    EXPECT_EQ(to_json(full_record()),
              R"({"id":"0123abcd","hostname":"desk","model":"ThinkPad","manufacturer":"LENOVO",)"
              R"("os":{"version":"2024.1","name":"Arch Linux"},"storage":1.5,"ram":16.0,)"
              R"("cpu":{"manufacturer":"AMD","model":"Ryzen 7","speed":0.0036,"cores":8,)"
              R"("threads":16},"bios":{"manufacturer":"LENOVO","version":"N1ET"},)"
              R"("mainboard":{"manufacturer":"LENOVO","version":"SDK0","model":"20XW"},)"
              R"("kernel":{"version":"6.8.1-arch1","architecture":"x86_64"},)"
              R"("drives":[{"name":"nvme0n1","manufacturer":"0x144d","model":"Samsung",)"
              R"("size":1.0},{"name":"sda","manufacturer":"ATA","model":"Disk","size":0.5}]})");
}

TEST(DeviceInfoJson, LeavesAbsentMembersOutAndKeepsTheOrderOfTheRest) {
    EXPECT_EQ(to_json(DeviceInfo{}), std::string(kBare) + "}");

    DeviceInfo info = full_record();
    // Resetting a nested member drops only its key inside os, while an empty vector is still
    // written as [].
    info.hostname.reset();
    info.os->version.reset();
    info.storage.reset();
    info.cpu.reset();
    info.mainboard.reset();
    info.drives = std::vector<Drive>{};
    EXPECT_EQ(to_json(info),
              R"({"id":"0123abcd","model":"ThinkPad","manufacturer":"LENOVO",)"
              R"("os":{"name":"Arch Linux"},"ram":16.0,)"
              R"("bios":{"manufacturer":"LENOVO","version":"N1ET"},)"
              R"("kernel":{"version":"6.8.1-arch1","architecture":"x86_64"},"drives":[]})");
}

// The cases fix where the notation switches: 1e15 is written out with .0 but 1e16 takes an
// exponent, and 0.00001 stays decimal but 1e-7 does not. NaN and both infinities become null
// because JSON has no form for them.
TEST(DeviceInfoJson, WritesNumbersInTheirShortestFormWithAFractionOnIntegralValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double value;
        const char* written;
    } cases[] = {
        {16.0, "16.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {0.1, "0.1"},
        {0.0036, "0.0036"},
        {-2.5, "-2.5"},
        {123.456, "123.456"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {1234567.0, "1234567.0"},
        {1e300, "1e300"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::nan(""), "null"},
        {inf, "null"},
        {-inf, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(number_form(c.value), c.written) << c.value;
    }
}

TEST(DeviceInfoJson, EveryWrittenNumberReadsBackAsTheSameValue) {
    // Random 64-bit patterns read as doubles reach subnormals, huge exponents and signed zeros;
    // the fixed seed gives every run the same values.
    std::mt19937_64 random(20240611);
    for (int i = 0; i < 2000; ++i) {
        const std::uint64_t bits = random();
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        // Non-finite values are written as null, which cannot read back as a number.
        if (!std::isfinite(value)) {
            continue;
        }
        const std::string written = number_form(value);
        double back = 0;
        const auto [end, ec] =
            std::from_chars(written.data(), written.data() + written.size(), back);
        ASSERT_EQ(ec, std::errc{}) << written;
        ASSERT_EQ(end, written.data() + written.size()) << written;
        // Bytes are compared instead of values, so -0.0 has to come back as -0.0 and not as 0.0.
        EXPECT_EQ(std::memcmp(&back, &value, sizeof value), 0) << written;
        // And JSON readers take it as a number.
        EXPECT_TRUE(nlohmann::json::parse(written).is_number_float()) << written;
    }
}

TEST(DeviceInfoJson, EscapesTextsAsJsonRequires) {
    DeviceInfo info;
    info.id = "a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f é €";
    info.model = "bad \xff byte";
    EXPECT_EQ(to_json(info),
              "{\"id\":\"a\\\"b\\\\c/d\\n\\r\\t\\b\\f\\u0001\\u001f\x7f é €\","
              "\"model\":\"bad \xEF\xBF\xBD byte\",\"manufacturer\":\"\"}");
    const auto parsed = nlohmann::json::parse(to_json(info));
    EXPECT_EQ(parsed["id"], "a\"b\\c/d\n\r\t\b\f\x01\x1f\x7f é €");
}

TEST(DeviceInfoJson, CountsAreIntegersAndTheWholeRecordIsValidJson) {
    DeviceInfo info = full_record();
    // A negative count and the largest 32-bit value check that counts are written as exact
    // integers.
    info.cpu->cores = -3;
    info.cpu->threads = 2147483647;
    const auto parsed = nlohmann::json::parse(to_json(info));
    EXPECT_TRUE(parsed["cpu"]["cores"].is_number_integer());
    EXPECT_EQ(parsed["cpu"]["cores"], -3);
    EXPECT_EQ(parsed["cpu"]["threads"], 2147483647);
    EXPECT_TRUE(parsed["ram"].is_number_float());
    EXPECT_EQ(parsed["drives"].size(), 2u);
}

}  // namespace
}  // namespace orvik::collector
