#pragma once

// The records of the server's JSON answers and of the login callback body, with their readers.
//
// Every record reads from a JSON object (keys in any order, unknown keys skipped at any depth) or
// from a JSON array holding its members in the order they are declared here. Reading errors name
// a record as "struct <Record>".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/orvik_configuration.hpp"
#include "json/reader.hpp"

namespace orvik::api {

// A member of the server.
struct Owner {
    std::int64_t id = 0;
    std::string name;
    std::string email;
    bool is_admin = false;
    std::string profile_picture;

    bool operator==(const Owner&) const = default;
};

// One two-factor code of the user.
struct OneTimePassword {
    std::int64_t id = 0;
    std::string account_name;
    std::string account_issuer;
    std::string secret_key;
    bool can_edit = false;
    std::string brand_icon;
    std::string simple_icon;
    double brand_icon_similarity = 0.0;
    double simple_icon_similarity = 0.0;
    // The members the code is shared with, in the server's order.
    std::vector<Owner> shared_with;

    bool operator==(const OneTimePassword&) const = default;
};

// A two-factor code that another member shares with the user.
struct SharedOneTimePassword {
    std::int64_t id = 0;
    std::string account_name;
    std::string account_issuer;
    std::string secret_key;
    bool can_edit = false;
    std::string brand_icon;
    std::string simple_icon;
    double brand_icon_similarity = 0.0;
    double simple_icon_similarity = 0.0;
    Owner shared_by;

    bool operator==(const SharedOneTimePassword&) const = default;
};

// The answer of GET "/api/one-time-password".
struct OneTimePasswords {
    std::vector<OneTimePassword> my_one_time_passwords;
    std::vector<SharedOneTimePassword> shared_one_time_passwords;

    bool operator==(const OneTimePasswords&) const = default;
};

struct Cpu {
    std::string model;

    bool operator==(const Cpu&) const = default;
};

// An operating system; the inventory upload writes the same record.
struct Os {
    std::optional<std::string> version;
    std::string name;

    bool operator==(const Os&) const = default;
};

// One of the user's devices, as listed by GET "/api/my-orvik".
struct Device {
    std::string id;
    std::string type;
    std::string model;
    std::string manufacturer;
    // Sizes in GiB.
    double storage = 0.0;
    double ram = 0.0;
    Cpu cpu;
    Os os;
    // The server's end-of-support information; nothing interprets it.
    std::optional<std::string> eol;

    bool operator==(const Device&) const = default;
};

// A device that will soon leave support, as listed by GET "/api/eol".
struct EolDevice {
    std::string id;
    std::string type;
    std::string hostname;
    std::string model;
    std::string manufacturer;
    double storage = 0.0;
    double ram = 0.0;
    std::optional<std::string> eol;

    bool operator==(const EolDevice&) const = default;
};

// The answer of GET "/api/eol": owner name ("me" for the user) to that owner's devices, in the
// order of the body.
using EolDevices = std::vector<std::pair<std::string, std::vector<EolDevice>>>;

// Single records, read at the reader's position.
Result<Owner> read_owner(json::Reader& reader);
Result<OneTimePassword> read_one_time_password(json::Reader& reader);
Result<SharedOneTimePassword> read_shared_one_time_password(json::Reader& reader);
Result<OneTimePasswords> read_one_time_passwords(json::Reader& reader);
Result<OrvikConfiguration> read_orvik_configuration(json::Reader& reader);
Result<Cpu> read_cpu(json::Reader& reader);
Result<Os> read_os(json::Reader& reader);
Result<Device> read_device(json::Reader& reader);
Result<EolDevice> read_eol_device(json::Reader& reader);

// Whole bodies: the value, followed by nothing but whitespace.
Result<OneTimePasswords> read_one_time_passwords(std::string_view body);
Result<std::vector<Owner>> read_owners(std::string_view body);
Result<std::vector<Device>> read_devices(std::string_view body);
Result<EolDevices> read_eol_devices(std::string_view body);
Result<OrvikConfiguration> read_orvik_configuration(std::string_view body);

}  // namespace orvik::api
