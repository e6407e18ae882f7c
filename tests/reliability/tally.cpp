/*
 * Counts the outcomes of one phase's calls under a single mutex, renders them for people and
 * appends them to the results file as tab-separated rows. `Outcome::text` is both the key of the
 * per-label counts and what `add` compares against the expected set, so expected strings must
 * match its wording exactly. `write_check` appends pass or fail lines to the same file in a
 * separate row format.
 */
#include "reliability/tally.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace orvik::reliability {

std::string Outcome::text() const {
    switch (kind) {
        case Kind::served:
            // Served and dropped leave out the space when there is no detail. Refused and lost
            // always have one, so lost("") gives "lost ".
            return detail.empty() ? "served" : "served " + detail;
        case Kind::refused:
            return "refused " + detail;
        case Kind::no_reply:
            return "no reply asked";
        case Kind::dropped:
            return detail.empty() ? "dropped" : "dropped " + detail;
        case Kind::lost:
            return "lost " + detail;
    }
    // Reached only for a Kind value outside the enumerators.
    return "?";
}

Outcome served(std::string detail) {
    return {Outcome::Kind::served, std::move(detail)};
}
Outcome refused(std::string detail) {
    return {Outcome::Kind::refused, std::move(detail)};
}
Outcome no_reply() {
    return {Outcome::Kind::no_reply, ""};
}
Outcome dropped(std::string detail) {
    return {Outcome::Kind::dropped, std::move(detail)};
}
Outcome lost(std::string detail) {
    return {Outcome::Kind::lost, std::move(detail)};
}

void Tally::add(const std::string& label, const Outcome& outcome,
                const std::set<std::string>& expected) {
    // The text is built before the lock is taken, which keeps the critical section short.
    const std::string text = outcome.text();
    std::lock_guard lock(mutex_);
    ++sent_;
    // Every add counts once in sent_ and once in one kind, so the kind counts sum to sent_.
    ++by_kind_[outcome.kind];
    if (outcome.kind == Outcome::Kind::refused) {
        // Refusals are counted by error name or status across all labels.
        ++refusals_[outcome.detail];
    }
    ++by_label_[label][text];
    if (!expected.contains(text)) {
        // Keyed as "label: text", so the same unexpected outcome of different labels is counted
        // separately.
        ++unexpected_[label + ": " + text];
    }
}

// The value replaces the previous count; it is not added to it.
void Tally::set_crashed(std::size_t crashed) {
    std::lock_guard lock(mutex_);
    crashed_ = crashed;
}

// std::map keeps labels and outcome texts sorted, which gives lines such as "  Ping: served x3,
// refused E x1".
std::string Tally::breakdown() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& [label, outcomes] : by_label_) {
        text += fmt::format("  {}:", label);
        const char* separator = " ";
        for (const auto& [outcome, count] : outcomes) {
            text += fmt::format("{}{} x{}", separator, outcome, count);
            separator = ", ";
        }
        text += '\n';
    }
    for (const auto& [what, count] : unexpected_) {
        text += fmt::format("  UNEXPECTED {} x{}\n", what, count);
    }
    return text;
}

// Does not lock, because its callers already hold mutex_.
std::size_t Tally::of_kind(Outcome::Kind kind) const {
    const auto found = by_kind_.find(kind);
    return found == by_kind_.end() ? 0 : found->second;
}

std::size_t Tally::unexpected_total() const {
    std::size_t total = 0;
    for (const auto& [what, count] : unexpected_) {
        total += count;
    }
    return total;
}

std::size_t Tally::unexpected() const {
    std::lock_guard lock(mutex_);
    return unexpected_total();
}

std::size_t Tally::lost() const {
    std::lock_guard lock(mutex_);
    return of_kind(Outcome::Kind::lost);
}

// `outcome` is the text form that `Outcome::text` produces.
std::size_t Tally::count(const std::string& label, const std::string& outcome) const {
    std::lock_guard lock(mutex_);
    const auto found = by_label_.find(label);
    if (found == by_label_.end()) {
        return 0;
    }
    const auto counted = found->second.find(outcome);
    return counted == found->second.end() ? 0 : counted->second;
}

bool Tally::write_row(const std::string& path, const std::string& phase) const {
    std::lock_guard lock(mutex_);
    std::string refusals;
    for (const auto& [name, count] : refusals_) {
        // Gives "Name 2, Other 1" in name order, or "-" when there are none, so the last column is
        // never empty.
        refusals += fmt::format("{}{} {}", refusals.empty() ? "" : ", ", name, count);
    }
    std::ofstream out(path, std::ios::app);
    out << fmt::format("phase\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\t{}\n", phase, sent_,
                       of_kind(Outcome::Kind::served), of_kind(Outcome::Kind::refused),
                       of_kind(Outcome::Kind::no_reply), of_kind(Outcome::Kind::dropped),
                       of_kind(Outcome::Kind::lost), crashed_, unexpected_total(),
                       refusals.empty() ? "-" : refusals);
    // Reports the stream state after the write, which is false when the file could not be opened.
    return static_cast<bool>(out);
}

bool write_check(const std::string& path, const std::string& name, bool passed,
                 const std::string& detail) {
    // One line per check: line breaks and tabs of the detail become " | " and blanks.
    std::string line = detail.empty() ? "-" : detail;
    // Trailing line breaks are removed first so that they do not become a trailing " | ": "a\nb\n"
    // gives "a | b".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.pop_back();
    }
    for (std::size_t at; (at = line.find('\n')) != std::string::npos;) {
        line.replace(at, 1, " | ");
    }
    std::replace(line.begin(), line.end(), '\t', ' ');
    // A carriage return left inside the text becomes a blank, so "a\r\nb" gives "a  | b".
    std::replace(line.begin(), line.end(), '\r', ' ');
    std::ofstream out(path, std::ios::app);
    out << fmt::format("check\t{}\t{}\t{}\n", name, passed ? "pass" : "FAIL", line);
    // Returns `passed` whether or not the line could be written.
    return passed;
}

}  // namespace orvik::reliability
