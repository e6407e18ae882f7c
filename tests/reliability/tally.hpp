#pragma once

// What a phase of the reliability run counts, and how it is written to the results file that
// scripts/reliability.sh turns into its summary table.

#include <cstddef>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace orvik::reliability {

// One call's or request's outcome: "served", a refusal ("refused" with the error name or HTTP
// status), "no reply asked", "dropped" (the bus or the server closed the connection without an
// answer) or "lost" (no answer by the deadline, or the answering process went away).
struct Outcome {
    enum class Kind { served, refused, no_reply, dropped, lost };
    Kind kind = Kind::lost;
    std::string detail;  // the error name, the HTTP status or what became of the exchange

    [[nodiscard]] std::string text() const;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome served(std::string detail = "");
Outcome refused(std::string detail);
Outcome no_reply();
Outcome dropped(std::string detail = "");
Outcome lost(std::string detail);

// The counts of one phase; safe to add to from several threads.
class Tally {
public:
    // Counts `outcome` of a call of `label`; when it is not among `expected` (texts as
    // Outcome::text gives them), it is also counted as unexpected.
    void add(const std::string& label, const Outcome& outcome,
             const std::set<std::string>& expected);

    void set_crashed(std::size_t crashed);

    // A human-readable breakdown: outcomes by label, then the unexpected ones.
    [[nodiscard]] std::string breakdown() const;
    [[nodiscard]] std::size_t unexpected() const;
    [[nodiscard]] std::size_t lost() const;
    [[nodiscard]] std::size_t count(const std::string& label, const std::string& outcome) const;

    // Appends the phase's row to `path`:
    // "phase<TAB>name<TAB>sent<TAB>served<TAB>refused<TAB>no reply<TAB>dropped<TAB>lost<TAB>
    //  crashed<TAB>unexpected<TAB>refusals by name".
    bool write_row(const std::string& path, const std::string& phase) const;

private:
    // The count of `kind` and of the unexpected outcomes. Need `mutex_`.
    [[nodiscard]] std::size_t of_kind(Outcome::Kind kind) const;
    [[nodiscard]] std::size_t unexpected_total() const;

    mutable std::mutex mutex_;
    std::size_t sent_ = 0;
    std::map<Outcome::Kind, std::size_t> by_kind_;
    std::map<std::string, std::size_t> refusals_;
    std::map<std::string, std::map<std::string, std::size_t>> by_label_;
    std::map<std::string, std::size_t> unexpected_;
    std::size_t crashed_ = 0;
};

// Appends "check<TAB>name<TAB>pass|FAIL<TAB>detail" to `path`; returns `passed`.
bool write_check(const std::string& path, const std::string& name, bool passed,
                 const std::string& detail);

}  // namespace orvik::reliability
