/*
 * Builds a fixed set of sample members, devices and two-factor code records as ordered JSON and
 * hands them out as compact JSON text. Renames, deletes and shares of the user's own codes change
 * the stored records in place. Free builder functions assemble every record once, in the
 * constructor. After that, each public method takes the one mutex before it reads or changes the
 * arrays. Each change goes through own_code, which finds the record or says through CodeChange why
 * it could not, so the lock covers both the lookup and the edit.
 */
#include "support/server_standin_data.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace orvik::testing {
namespace {

using json = nlohmann::ordered_json;

// The sandbox's machine id (scripts/sandbox.sh), so the computer the sandbox uploads is the one
// listed here.
constexpr const char* kSandboxMachineId = "5a9d0b7e3c1f4a2b8e6d7c0f1a2b3c4d";

// A member record. Because the JSON is ordered, its keys come out in the order written here. An
// empty picture string stands for a member without a profile picture.
json owner(std::int64_t id, const char* name, const char* email, bool is_admin,
           const char* picture) {
    return {{"id", id},
            {"name", name},
            {"email", email},
            {"isAdmin", is_admin},
            {"profilePicture", picture}};
}

// The four other members have ids 2 to 5. Only id 5 is an admin, and ids 3 and 5 have no picture.
// own_code and shared_code embed these same builders, so a member inside a code equals that
// member's entry in others_.
json anna() {
    return owner(2, "Anna Schäfer", "anna.schaefer@orvik.example", false,
                 "/static/img/profile/anna-schaefer.svg");
}
json lukas() {
    return owner(3, "Lukas Brandt", "lukas.brandt@orvik.example", false, "");
}
json marie() {
    return owner(4, "Marie Köhler", "marie.koehler@orvik.example", false,
                 "/static/img/profile/marie-koehler.svg");
}
json oezlem() {
    return owner(5, "Özlem Yıldız", "oezlem.yildiz@orvik.example", true, "");
}

// Icon names with their match scores, given brace-initialised in the sample lists. A code with no
// icon passes empty names and 0.0 for both scores.
struct Icons {
    const char* brand;
    const char* simple;
    double brand_similarity;
    double simple_similarity;
};

// The members every code record has; the caller adds "sharedWith" or "sharedBy".
json code(std::int64_t id, const char* account_name, const char* issuer, const char* secret,
          bool can_edit, const Icons& icons) {
    return {{"id", id},
            {"accountName", account_name},
            {"accountIssuer", issuer},
            {"secretKey", secret},
            {"canEdit", can_edit},
            {"brandIcon", icons.brand},
            {"simpleIcon", icons.simple},
            {"brandIconSimilarity", icons.brand_similarity},
            {"simpleIconSimilarity", icons.simple_similarity}};
}

// An own code is editable and lists its members in the "sharedWith" array, which may be empty.
json own_code(std::int64_t id, const char* account_name, const char* issuer, const char* secret,
              const Icons& icons, json shared_with) {
    json record = code(id, account_name, issuer, secret, true, icons);
    record["sharedWith"] = std::move(shared_with);
    return record;
}

// A code shared with the user is not editable, and "sharedBy" holds a single member object rather
// than an array.
json shared_code(std::int64_t id, const char* account_name, const char* issuer, const char* secret,
                 const Icons& icons, json shared_by) {
    json record = code(id, account_name, issuer, secret, false, icons);
    record["sharedBy"] = std::move(shared_by);
    return record;
}

// Devices carry "hostname" as the server's records do; the desktop skips it.
json sample_devices() {
    // Four devices of different types. Storage and RAM mix whole and fractional numbers, and "eol"
    // is either null or a date string.
    return json::array({
        {{"id", kSandboxMachineId},
         {"type", "computer"},
         {"hostname", "jonas-thinkpad"},
         {"model", "ThinkPad T14 Gen 3"},
         {"manufacturer", "LENOVO"},
         {"storage", 476.94},
         {"ram", 30.67},
         {"cpu", {{"model", "AMD Ryzen 7 PRO 6850U with Radeon Graphics"}}},
         {"os", {{"name", "Arch Linux"}}},
         {"eol", nullptr}},
        {{"id", "b3e1c0d2a4f54e7d9c8b6a5f4e3d2c1b"},
         {"type", "computer"},
         {"hostname", "wohnzimmer-pc"},
         {"model", "OptiPlex 7010"},
         {"manufacturer", "Dell Inc."},
         {"storage", 931.51},
         {"ram", 15.5},
         {"cpu", {{"model", "Intel(R) Core(TM) i5-3470 CPU @ 3.20GHz"}}},
         {"os", {{"version", "rolling"}, {"name", "EndeavourOS"}}},
         {"eol", "2026-10-14"}},
        {{"id", "android-3f1c9e7a2b"},
         {"type", "phone"},
         {"hostname", "Pixel-7a"},
         {"model", "Pixel 7a"},
         {"manufacturer", "Google"},
         {"storage", 128},
         {"ram", 8},
         {"cpu", {{"model", "Google Tensor G2"}}},
         {"os", {{"version", "14"}, {"name", "Android"}}},
         {"eol", "2028-05-31"}},
        {{"id", "ipad-7d2e41c8"},
         {"type", "tablet"},
         {"hostname", "iPad von Jonas"},
         {"model", "iPad (9. Generation)"},
         {"manufacturer", "Apple"},
         {"storage", 64},
         {"ram", 3},
         {"cpu", {{"model", "Apple A13 Bionic"}}},
         {"os", {{"version", "17.5"}, {"name", "iPadOS"}}},
         {"eol", "2025-09-30"}},
    });
}

// Unlike the records in sample_devices, these have no "cpu" or "os".
json eol_device(const char* id, const char* type, const char* hostname, const char* model,
                const char* manufacturer, double storage, double ram, const char* eol) {
    return {{"id", id},
            {"type", type},
            {"hostname", hostname},
            {"model", model},
            {"manufacturer", manufacturer},
            {"storage", storage},
            {"ram", ram},
            {"eol", eol}};
}

// An object keyed by owner name. The user's entry repeats the tablet from sample_devices with the
// same id, and the last owner has an empty array, so the list also covers an owner with nothing
// near end of support.
json sample_eol_devices() {
    return {
        {"me", json::array({eol_device("ipad-7d2e41c8", "tablet", "iPad von Jonas",
                                       "iPad (9. Generation)", "Apple", 64, 3, "2025-09-30")})},
        {"Anna Schäfer",
         json::array({eol_device("c7a95e1f0b2d4c3a8e6f5d4c3b2a1908", "computer", "anna-x250",
                                 "ThinkPad X250", "LENOVO", 238.47, 7.67, "2025-10-14"),
                      eol_device("android-91be04d7c3", "phone", "Galaxy-A52", "Galaxy A52",
                                 "Samsung", 128, 6, "2025-12-31")})},
        {"Lukas Brandt", json::array()},
    };
}

// Ids 101 to 104. Only 102 is shared, with one member. 103 has no icons, and 104 has a weak brand
// match but a strong simple one.
json sample_my_codes() {
    return json::array({
        own_code(101, "jonas.weber@posteo.de", "Posteo", "KBXXG5DFN4WVA33TORTGCY3IFVFG63TB",
                 {"posteo", "posteo", 0.92, 0.4}, json::array()),
        own_code(102, "j-weber", "GitHub", "I5UXISDVMIWWULTXMVRGK4RNINXWIZJB",
                 {"github", "github", 0.98, 0.97}, json::array({anna()})),
        own_code(103, "Online-Banking", "Sparkasse KölnBonn", "KNYGC4TLMFZXGZJNJNXWK3DOIJXW43RR",
                 {"", "", 0.0, 0.0}, json::array()),
        own_code(104, "jonas", "Nextcloud Familie Weber", "JZSXQ5DDNRXXKZBNIZQW22LMNFSS2V2C",
                 {"nextcloud-brand", "nextcloud", 0.31, 0.83}, json::array()),
    });
}

// Ids 201 to 203 cannot collide with the user's own ids. This keeps own_code's not_owner answer
// apart from unknown_code.
json sample_shared_codes() {
    return json::array({
        shared_code(201, "familie.schaefer@gmx.de", "GMX", "I5GVQLKGMFWWS3DJMVXHA33TORTGCY3I",
                    {"gmx", "gmx", 0.88, 0.5}, anna()),
        shared_code(202, "kasse@tsv-lindenthal.example", "DKB", "IRFUELKWMVZGK2LOONVWC43TMUWVIU2W",
                    {"dkb", "dkb", 0.7, 0.7}, lukas()),
        shared_code(203, "anna.s", "Deutsche Bahn", "MRSXK5DTMNUGKLLCMFUG4LLBNZXGCMRR",
                    {"deutschebahn", "db", 0.0, 0.64}, anna()),
    });
}

}  // namespace

// others_ keeps the members in id order, 2 to 5. share_code looks ids up in this array.
ServerSampleData::ServerSampleData()
    : devices_(sample_devices()),
      eol_devices_(sample_eol_devices()),
      others_(json::array({anna(), lukas(), marie(), oezlem()})),
      my_codes_(sample_my_codes()),
      shared_codes_(sample_shared_codes()) {}

// The lock is held through dump, so a concurrent change is either wholly in the text or not in it
// at all.
std::string ServerSampleData::my_devices() const {
    std::lock_guard lock(mutex_);
    return devices_.dump();
}

std::string ServerSampleData::eol_devices() const {
    std::lock_guard lock(mutex_);
    return eol_devices_.dump();
}

std::string ServerSampleData::one_time_passwords() const {
    std::lock_guard lock(mutex_);
    // Both arrays are copied into one object under the same lock, so the two lists come from one
    // state.
    const json answer = {{"myOneTimePasswords", my_codes_},
                         {"sharedOneTimePasswords", shared_codes_}};
    return answer.dump();
}

std::string ServerSampleData::other_owners() const {
    std::lock_guard lock(mutex_);
    return others_.dump();
}

// The caller must already hold mutex_. The returned pointer is only valid while that lock is held
// and my_codes_ is not resized. change is set on every path.
json* ServerSampleData::own_code(std::int64_t id, CodeChange& change) {
    for (auto& record : my_codes_) {
        if (record.at("id") == id) {
            change = CodeChange::done;
            return &record;
        }
    }
    // The shared list is searched only to tell not_owner from unknown_code. For example, id 201
    // gives not_owner and id 999 gives unknown_code.
    const bool shared = std::ranges::any_of(
        shared_codes_, [id](const json& record) { return record.at("id") == id; });
    change = shared ? CodeChange::not_owner : CodeChange::unknown_code;
    return nullptr;
}

CodeChange ServerSampleData::rename_code(std::int64_t id, const std::string& account_name) {
    std::lock_guard lock(mutex_);
    // The initial value is never returned, because own_code always overwrites it.
    CodeChange change{};
    if (json* record = own_code(id, change)) {
        (*record)["accountName"] = account_name;
    }
    return change;
}

CodeChange ServerSampleData::delete_code(std::int64_t id) {
    std::lock_guard lock(mutex_);
    CodeChange change{};
    // own_code only validates the id here. The erase then goes by id, so every record with that id
    // is removed.
    if (own_code(id, change) != nullptr) {
        auto& codes = my_codes_.get_ref<json::array_t&>();
        std::erase_if(codes, [id](const json& record) { return record.at("id") == id; });
    }
    return change;
}

CodeChange ServerSampleData::share_code(std::int64_t id, std::span<const std::int64_t> owner_ids) {
    std::lock_guard lock(mutex_);
    CodeChange change{};
    json* record = own_code(id, change);
    if (record == nullptr) {
        return change;
    }
    // The new list is built aside and only assigned once every id has been found. An unknown id
    // therefore returns before the record changes.
    json shared_with = json::array();
    std::vector<std::int64_t> taken;
    for (const std::int64_t owner_id : owner_ids) {
        // Duplicates are dropped, keeping the first position. For example, ids [3, 2, 3] give
        // [member 3, member 2].
        if (std::ranges::find(taken, owner_id) != taken.end()) {
            continue;
        }
        const auto member = std::ranges::find_if(
            others_, [owner_id](const json& other) { return other.at("id") == owner_id; });
        if (member == others_.end()) {
            return CodeChange::unknown_member;
        }
        shared_with.push_back(*member);
        taken.push_back(owner_id);
    }
    (*record)["sharedWith"] = std::move(shared_with);
    return CodeChange::done;
}

}  // namespace orvik::testing
