#pragma once

// The sample data of orvik-server-standin: the user's devices, the devices near the end of
// support, the two-factor codes and the other members, as the members' server hands them to the
// desktop application. The user's own codes can be renamed, deleted and shared; the change is
// seen by every later request of the same process. All members may be called from any thread.

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

namespace orvik::testing {

// What a change of a code came to.
enum class CodeChange {
    done,
    // No code of the user has this id.
    unknown_code,
    // The code is one another member shares with the user: only its owner may change it.
    not_owner,
    // A share names an id that is not one of the other members.
    unknown_member,
};

class ServerSampleData {
public:
    // The fixed sample data: the user Jonas Weber with a notebook, a desktop computer, a phone
    // and a tablet, four codes of his own (one shared with Anna Schäfer) and three codes that
    // other members share with him.
    ServerSampleData();

    // The answer bodies of the GET routes, as compact JSON.
    // "/api/my-orvik": a JSON array of devices.
    [[nodiscard]] std::string my_devices() const;
    // "/api/eol": owner name ("me" for the user) to that owner's devices near the end of support.
    [[nodiscard]] std::string eol_devices() const;
    // "/api/one-time-password": {"myOneTimePasswords": [...], "sharedOneTimePasswords": [...]}.
    [[nodiscard]] std::string one_time_passwords() const;
    // "/api/owner/other": the members other than the user.
    [[nodiscard]] std::string other_owners() const;

    CodeChange rename_code(std::int64_t id, const std::string& account_name);
    CodeChange delete_code(std::int64_t id);
    // Replaces the members the code is shared with by the members with these ids, in this order
    // (an id given twice counts once). Changes nothing when an id is unknown.
    CodeChange share_code(std::int64_t id, std::span<const std::int64_t> owner_ids);

private:
    // The user's own code with `id`, or nullptr (then `change` says why). Needs `mutex_`.
    nlohmann::ordered_json* own_code(std::int64_t id, CodeChange& change);

    mutable std::mutex mutex_;
    nlohmann::ordered_json devices_;
    nlohmann::ordered_json eol_devices_;
    nlohmann::ordered_json others_;
    nlohmann::ordered_json my_codes_;
    nlohmann::ordered_json shared_codes_;
};

}  // namespace orvik::testing
