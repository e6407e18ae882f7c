#include "api/records.hpp"

#include <utility>

namespace orvik::api {

namespace {

// Reads a JSON array, each element with `read_element`.
template <class F>
auto list_of(F read_element) {
    return [read_element](json::Reader& reader) { return reader.read_list(read_element); };
}

// The fields that a user's own code and a code shared with the user have in common, in order.
template <class Code>
std::vector<json::Field> code_fields(Code& code) {
    return {json::field("id", code.id),
            json::field("accountName", code.account_name),
            json::field("accountIssuer", code.account_issuer),
            json::field("secretKey", code.secret_key),
            json::field("canEdit", code.can_edit),
            json::field("brandIcon", code.brand_icon),
            json::field("simpleIcon", code.simple_icon),
            json::field("brandIconSimilarity", code.brand_icon_similarity),
            json::field("simpleIconSimilarity", code.simple_icon_similarity)};
}

}  // namespace

Result<Owner> read_owner(json::Reader& reader) {
    Owner owner;
    auto read = reader.read_record(
        "struct Owner", {json::field("id", owner.id), json::field("name", owner.name),
                         json::field("email", owner.email), json::field("isAdmin", owner.is_admin),
                         json::field("profilePicture", owner.profile_picture)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return owner;
}

Result<OneTimePassword> read_one_time_password(json::Reader& reader) {
    OneTimePassword code;
    auto fields = code_fields(code);
    fields.push_back(json::field("sharedWith", code.shared_with, list_of(read_owner)));
    auto read = reader.read_record("struct OneTimePassword", fields);
    if (!read) {
        return fail(std::move(read.error()));
    }
    return code;
}

Result<SharedOneTimePassword> read_shared_one_time_password(json::Reader& reader) {
    SharedOneTimePassword code;
    auto fields = code_fields(code);
    fields.push_back(json::field("sharedBy", code.shared_by, read_owner));
    auto read = reader.read_record("struct SharedOneTimePassword", fields);
    if (!read) {
        return fail(std::move(read.error()));
    }
    return code;
}

Result<OneTimePasswords> read_one_time_passwords(json::Reader& reader) {
    OneTimePasswords codes;
    auto read =
        reader.read_record("struct OneTimePasswords",
                           {json::field("myOneTimePasswords", codes.my_one_time_passwords,
                                        list_of(read_one_time_password)),
                            json::field("sharedOneTimePasswords", codes.shared_one_time_passwords,
                                        list_of(read_shared_one_time_password))});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return codes;
}

Result<OrvikConfiguration> read_orvik_configuration(json::Reader& reader) {
    OrvikConfiguration configuration;
    auto read = reader.read_record(
        "struct OrvikConfiguration",
        {json::field("host", configuration.host), json::field("token", configuration.token)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return configuration;
}

Result<Cpu> read_cpu(json::Reader& reader) {
    Cpu cpu;
    auto read = reader.read_record("struct Cpu", {json::field("model", cpu.model)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return cpu;
}

Result<Os> read_os(json::Reader& reader) {
    Os os;
    auto read = reader.read_record(
        "struct Os", {json::field("version", os.version), json::field("name", os.name)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return os;
}

Result<Device> read_device(json::Reader& reader) {
    Device device;
    auto read = reader.read_record(
        "struct Device",
        {json::field("id", device.id), json::field("type", device.type),
         json::field("model", device.model), json::field("manufacturer", device.manufacturer),
         json::field("storage", device.storage), json::field("ram", device.ram),
         json::field("cpu", device.cpu, read_cpu), json::field("os", device.os, read_os),
         json::field("eol", device.eol)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return device;
}

Result<EolDevice> read_eol_device(json::Reader& reader) {
    EolDevice device;
    auto read = reader.read_record(
        "struct EolDevice",
        {json::field("id", device.id), json::field("type", device.type),
         json::field("hostname", device.hostname), json::field("model", device.model),
         json::field("manufacturer", device.manufacturer), json::field("storage", device.storage),
         json::field("ram", device.ram), json::field("eol", device.eol)});
    if (!read) {
        return fail(std::move(read.error()));
    }
    return device;
}

Result<OneTimePasswords> read_one_time_passwords(std::string_view body) {
    return json::read_json_body(
        body, [](json::Reader& reader) { return read_one_time_passwords(reader); });
}

Result<std::vector<Owner>> read_owners(std::string_view body) {
    return json::read_json_body(body, list_of(read_owner));
}

Result<std::vector<Device>> read_devices(std::string_view body) {
    return json::read_json_body(body, list_of(read_device));
}

Result<EolDevices> read_eol_devices(std::string_view body) {
    return json::read_json_body(
        body, [](json::Reader& reader) { return reader.read_map(list_of(read_eol_device)); });
}

Result<OrvikConfiguration> read_orvik_configuration(std::string_view body) {
    return json::read_json_body(
        body, [](json::Reader& reader) { return read_orvik_configuration(reader); });
}

}  // namespace orvik::api
