#include "reliability/dbus_storm.hpp"

#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <latch>
#include <memory>
#include <thread>

#include "reliability/log_watch.hpp"
#include "reliability/tally.hpp"
#include "wireguard/update.hpp"

namespace orvik::reliability {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Errors that say the answer is gone, not that the daemon refused the call.
const std::set<std::string> kLostAnswers = {
    "org.freedesktop.DBus.Error.NoReply",        "org.freedesktop.DBus.Error.Timeout",
    "org.freedesktop.DBus.Error.ServiceUnknown", "org.freedesktop.DBus.Error.NameHasNoOwner",
    "org.freedesktop.DBus.Error.Disconnected",
};

struct BusClose {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

struct SlotUnref {
    void operator()(sd_bus_slot* slot) const noexcept { sd_bus_slot_unref(slot); }
};
using Slot = std::unique_ptr<sd_bus_slot, SlotUnref>;

// sd_bus_error released with its owner.
struct BusError {
    sd_bus_error error{};
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    [[nodiscard]] std::string text() const {
        return fmt::format("{}: {}", error.name != nullptr ? error.name : "?",
                           error.message != nullptr ? error.message : "");
    }
};

std::string errno_text(int r) {
    return std::strerror(r < 0 ? -r : r);
}

Bus open_bus() {
    sd_bus* bus = nullptr;
    if (const int r = sd_bus_open_system(&bus); r < 0) {
        std::cerr << "orvik-reliability: cannot connect to the system bus: " << errno_text(r)
                  << "\n";
        return nullptr;
    }
    return Bus(bus);
}

std::uint64_t usec_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<std::uint64_t>(left.count()) : 0;
}

// The daemon behind the well-known name: its unique name and process.
struct Daemon {
    std::string owner;
    pid_t pid = -1;
};

std::optional<Daemon> find_daemon(sd_bus* bus) {
    Daemon daemon;
    {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetNameOwner", &error.error, &raw, "s",
                               kBusName) < 0) {
            return std::nullopt;
        }
        const Message reply(raw);
        const char* owner = nullptr;
        if (sd_bus_message_read(reply.get(), "s", &owner) < 0) {
            return std::nullopt;
        }
        daemon.owner = owner;
    }
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetConnectionUnixProcessID", &error.error, &raw,
                           "s", daemon.owner.c_str()) < 0) {
        return std::nullopt;
    }
    const Message reply(raw);
    std::uint32_t pid = 0;
    if (sd_bus_message_read(reply.get(), "u", &pid) < 0) {
        return std::nullopt;
    }
    daemon.pid = static_cast<pid_t>(pid);
    return daemon;
}

// Whether `pid` is a running process (not gone, not a zombie).
bool process_running(pid_t pid) {
    if (::kill(pid, 0) != 0) {
        return false;
    }
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The lines of the stand-ins' and the daemon's output that the checks count.
constexpr const char* kPolkitLine = "] polkit: ";
constexpr const char* kRestartLine = "] systemd: RestartUnit ";

// Every call of the storm comes from one user (root), and orvikd refuses a user's calls past 256
// waiting for polkit (LimitsExceeded). A phase sends no more calls that polkit is asked about, so
// each of them is answered by its method and the counts of checks and restarts are exact.
constexpr std::size_t kPolkitCallsPerUser = 256;

struct Pending {
    const CallKind* kind = nullptr;
    std::optional<Outcome> outcome;
    // Where the call went out: the connection's unique name and the message's serial, so that a
    // call without an answer can be found in a bus monitor's log.
    std::string sender;
    std::uint64_t serial = 0;
};

int on_reply(sd_bus_message* reply, void* userdata, sd_bus_error* /*unused*/) {
    auto* pending = static_cast<Pending*>(userdata);
    if (sd_bus_message_is_method_error(reply, nullptr) > 0) {
        const sd_bus_error* error = sd_bus_message_get_error(reply);
        const std::string name = error != nullptr && error->name != nullptr ? error->name : "?";
        const bool overtaken = error != nullptr && error->message != nullptr &&
                               std::strcmp(error->message, wireguard::kOvertakenText) == 0;
        pending->outcome = kLostAnswers.contains(name) ? lost(name)
                           : overtaken                 ? refused(name + " (overtaken)")
                                                       : refused(name);
    } else {
        pending->outcome = served();
    }
    return 0;
}

// Sends one call: its outcome when that is known at once, nothing while the reply is awaited.
std::optional<Outcome> send_call(sd_bus* bus, Pending& pending, Clock::time_point until) {
    const CallKind& kind = *pending.kind;
    sd_bus_message* raw = nullptr;
    int r = sd_bus_message_new_method_call(
        bus, &raw, kBusName, kind.path.c_str(),
        kind.interface.empty() ? nullptr : kind.interface.c_str(), kind.member.c_str());
    if (r < 0) {
        return lost("(message not built: " + errno_text(r) + ")");
    }
    const Message call(raw);
    if (kind.body && (r = kind.body(call.get())) < 0) {
        return lost("(body not built: " + errno_text(r) + ")");
    }
    if (kind.no_reply) {
        sd_bus_message_set_expect_reply(call.get(), 0);
        r = sd_bus_send(bus, call.get(), nullptr);
        return r < 0 ? lost("(not sent: " + errno_text(r) + ")") : no_reply();
    }
    r = sd_bus_call_async(bus, nullptr, call.get(), on_reply, &pending, usec_until(until));
    if (r < 0) {
        return lost("(not sent: " + errno_text(r) + ")");
    }
    const char* sender = nullptr;
    if (sd_bus_get_unique_name(bus, &sender) >= 0) {
        pending.sender = sender;
    }
    sd_bus_message_get_cookie(call.get(), &pending.serial);
    return std::nullopt;
}

// One client connection: sends its calls as soon as every connection is ready, then serves
// the connection until each call has its answer or the deadline has passed. Ends with a Ping
// on the same connection, so the daemon has dealt with every message sent before it.
void run_connection(std::vector<Pending>& calls, std::latch& ready, Clock::time_point until) {
    const Bus bus = open_bus();
    ready.arrive_and_wait();
    if (!bus) {
        for (auto& pending : calls) {
            pending.outcome = lost("(no connection)");
        }
        return;
    }
    std::size_t waiting = 0;
    for (auto& pending : calls) {
        if (auto sent = send_call(bus.get(), pending, until)) {
            pending.outcome = std::move(sent);
        } else {
            ++waiting;
        }
    }
    const auto answered = [&calls] {
        std::size_t count = 0;
        for (const auto& pending : calls) {
            count += pending.outcome ? 1 : 0;
        }
        return count == calls.size();
    };
    while (waiting > 0 && !answered() && Clock::now() < until) {
        const int r = sd_bus_process(bus.get(), nullptr);
        if (r < 0) {
            break;
        }
        if (r == 0) {
            sd_bus_wait(bus.get(), usec_until(until));
        }
    }
    for (auto& pending : calls) {
        if (!pending.outcome) {
            pending.outcome = lost("(no answer by the deadline)");
        }
    }
    BusError error;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus.get(), kBusName, kWireguardPath, "org.freedesktop.DBus.Peer", "Ping",
                           &error.error, &reply, "") >= 0) {
        sd_bus_message_unref(reply);
    }
}

// Counts the outcome signals of InstallUpdates calls.
struct OutcomeSignals {
    std::atomic<std::size_t> finished = 0;
    std::atomic<std::size_t> failure = 0;
    [[nodiscard]] std::size_t total() const { return finished + failure; }
};

int on_finished(sd_bus_message* /*unused*/, void* userdata, sd_bus_error* /*unused*/) {
    ++static_cast<OutcomeSignals*>(userdata)->finished;
    return 0;
}

int on_failure(sd_bus_message* /*unused*/, void* userdata, sd_bus_error* /*unused*/) {
    ++static_cast<OutcomeSignals*>(userdata)->failure;
    return 0;
}

// Serves `bus` until `done` or the deadline.
template <class Done>
void serve_until(sd_bus* bus, Done done, Clock::time_point until) {
    while (!done() && Clock::now() < until) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) {
            return;
        }
        if (r == 0) {
            sd_bus_wait(bus, std::min<std::uint64_t>(usec_until(until), 200'000));
        }
    }
}

}  // namespace

bool run_storm(const StormOptions& options) {
    const auto until = Clock::now() + options.deadline;
    const bool allowed = options.polkit == Polkit::allows;
    const std::string& phase = options.phase;
    const auto check = [&](const std::string& name, bool passed, const std::string& detail) {
        return write_check(options.results, phase + ": " + name, passed, detail);
    };

    // Watched from before the first call, so that no line written meanwhile is missed.
    const LogWatch logs({options.standins_log, options.daemon_log});
    const std::string overtaken_line = wireguard::kOvertakenText;
    const auto overtaken_before = LogWatch::count(options.daemon_log, overtaken_line);

    const Bus control = open_bus();
    if (!control) {
        return check("the system bus answers", false, "no connection");
    }
    const auto daemon = find_daemon(control.get());
    if (!daemon || !process_running(daemon->pid)) {
        return check("orvikd is on the bus", false, "nobody owns " + std::string(kBusName));
    }

    // The outcome signals of upgrades, subscribed before any call goes out.
    OutcomeSignals outcomes;
    sd_bus_slot* raw_slot = nullptr;
    sd_bus_match_signal(control.get(), &raw_slot, kBusName, kPacmanPath, kPacmanInterface,
                        "Finished", on_finished, &outcomes);
    const Slot finished_slot(raw_slot);
    sd_bus_match_signal(control.get(), &raw_slot, kBusName, kPacmanPath, kPacmanInterface,
                        "Failure", on_failure, &outcomes);
    const Slot failure_slot(raw_slot);

    // Whole rounds of the kinds by weight, dealt out to the connections in turn; the raw ones
    // go to connections of their own.
    std::size_t round = 0;
    for (const auto& kind : options.kinds) {
        round += static_cast<std::size_t>(kind.weight);
    }
    const std::size_t rounds = round == 0 ? 0 : (options.calls + round - 1) / round;
    // dbus-daemon lets a connection wait for at most 128 replies at a time; a connection of
    // this client never waits for more than kCallsPerConnection.
    constexpr std::size_t kCallsPerConnection = 32;
    const auto count_of = [rounds](const CallKind& kind) {
        const auto count = static_cast<std::size_t>(kind.weight) * rounds;
        return kind.at_most == 0 ? count : std::min(count, kind.at_most);
    };
    std::size_t direct_calls = 0;
    for (const auto& kind : options.kinds) {
        direct_calls += kind.raw ? 0 : count_of(kind);
    }
    const std::size_t connections =
        std::max({options.connections, std::size_t{1},
                  (direct_calls + kCallsPerConnection - 1) / kCallsPerConnection});
    std::vector<std::vector<Pending>> per_connection(connections);
    std::vector<Pending> raw_calls_to_make;
    std::vector<std::size_t> dealt(options.kinds.size(), 0);
    std::size_t next = 0;
    std::size_t polkit_calls = 0;
    for (std::size_t r = 0; r < rounds; ++r) {
        for (std::size_t k = 0; k < options.kinds.size(); ++k) {
            const CallKind& kind = options.kinds[k];
            for (int i = 0; i < kind.weight && dealt[k] < count_of(kind); ++i, ++dealt[k]) {
                if (kind.asks_polkit && polkit_calls++ >= kPolkitCallsPerUser) {
                    break;
                }
                if (kind.raw) {
                    raw_calls_to_make.push_back({&kind, std::nullopt});
                } else {
                    per_connection[next++ % connections].push_back({&kind, std::nullopt});
                }
            }
        }
    }

    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    constexpr std::size_t kRawThreads = 4;
    std::latch ready(static_cast<std::ptrdiff_t>(connections + kRawThreads));
    std::vector<std::thread> threads;
    for (auto& calls : per_connection) {
        threads.emplace_back([&calls, &ready, until] { run_connection(calls, ready, until); });
    }
    std::atomic<std::size_t> next_raw = 0;
    for (std::size_t t = 0; t < kRawThreads; ++t) {
        threads.emplace_back([&] {
            ready.arrive_and_wait();
            for (std::size_t i; (i = next_raw++) < raw_calls_to_make.size();) {
                auto& pending = raw_calls_to_make[i];
                const auto left =
                    std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                pending.outcome = address == nullptr
                                      ? lost("(DBUS_SYSTEM_BUS_ADDRESS is not set)")
                                      : send_raw(address, *pending.kind->raw,
                                                 std::min<std::chrono::milliseconds>(left, 60s));
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }

    Tally tally;
    std::size_t polkit_checks = 0;
    // Renewals that write or are overtaken, and of them the overtaken ones that said so.
    std::size_t renewals = 0;
    std::size_t overtaken_answers = 0;
    std::size_t installs = 0;
    const auto count = [&](const Pending& pending) {
        const CallKind& kind = *pending.kind;
        const Outcome& outcome = *pending.outcome;
        const std::string text = outcome.text();
        tally.add(kind.label, outcome, allowed ? kind.when_allowed : kind.when_denied);
        const bool checked = kind.asks_polkit && !kind.before_polkit.contains(text);
        polkit_checks += checked ? 1 : 0;
        const bool went_through =
            outcome.kind == Outcome::Kind::served || outcome.kind == Outcome::Kind::no_reply;
        if (allowed && checked && kind.restarts && (went_through || text == kOvertaken)) {
            ++renewals;
            overtaken_answers += text == kOvertaken ? 1 : 0;
        }
        if (allowed && went_through) {
            installs += kind.installs ? 1 : 0;
        }
    };
    std::string unanswered;
    for (const auto& calls : per_connection) {
        for (const auto& pending : calls) {
            count(pending);
            if (pending.outcome->kind == Outcome::Kind::lost) {
                unanswered += fmt::format("  no answer: {} from {} serial {}\n",
                                          pending.kind->label, pending.sender, pending.serial);
            }
        }
    }
    for (const auto& pending : raw_calls_to_make) {
        count(pending);
    }

    // Calls without a reply may still be on their way through polkit, systemd and libalpm, and
    // the stand-ins' lines of answered ones through their output's pipe: wait for what each must
    // have caused. Every renewal that polkit allowed ends with a restart or overtaken (a line of
    // orvikd's); upgrades take their turns and may take the whole deadline.
    std::size_t checks_seen = 0;
    std::size_t restarts_seen = 0;
    std::size_t overtaken_seen = 0;
    const auto seen = [&] {
        checks_seen = LogWatch::count(options.standins_log, kPolkitLine);
        restarts_seen = LogWatch::count(options.standins_log, kRestartLine);
        overtaken_seen = LogWatch::count(options.daemon_log, overtaken_line) - overtaken_before;
        return checks_seen >= polkit_checks && restarts_seen + overtaken_seen >= renewals;
    };
    logs.wait(seen, std::min(until, Clock::now() + 120s));
    serve_until(control.get(), [&] { return outcomes.total() >= installs; }, until);
    seen();

    const auto now = find_daemon(control.get());
    const bool alive = process_running(daemon->pid) && now && now->owner == daemon->owner &&
                       now->pid == daemon->pid;
    tally.set_crashed(alive ? 0 : 1);

    std::cout << fmt::format("== {} (polkit {})\n{}{}", phase, allowed ? "allows" : "denies",
                             tally.breakdown(), unanswered);
    tally.write_row(options.results, phase);

    bool ok = tally.unexpected() == 0 && tally.lost() == 0;
    ok &= check(
        "orvikd alive and still owning " + std::string(kBusName), alive,
        alive ? fmt::format("pid {}, {}", daemon->pid, daemon->owner)
              : fmt::format("pid {} ({}) is gone or lost the name", daemon->pid, daemon->owner));
    ok &= check("polkit asked once per well-formed call", checks_seen == polkit_checks,
                fmt::format("{} checks for {} calls", checks_seen, polkit_checks));
    ok &= check("one unit restart per renewal that was not overtaken",
                restarts_seen + overtaken_seen == renewals && overtaken_seen >= overtaken_answers,
                fmt::format("{} restarts and {} overtaken ({} of them answered so) for {} renewals",
                            restarts_seen, overtaken_seen, overtaken_answers, renewals));
    ok &= check("one Finished or Failure per InstallUpdates run", outcomes.total() == installs,
                fmt::format("{} Finished, {} Failure for {} upgrades", outcomes.finished.load(),
                            outcomes.failure.load(), installs));
    return ok;
}

}  // namespace orvik::reliability
