#include "dbus/bus/signal_stream.hpp"

#include <fmt/format.h>
#include <sdbus-c++/Error.h>
#include <sdbus-c++/IConnection.h>
#include <sdbus-c++/IProxy.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "dbus/bus/connection.hpp"

namespace orvik::dbus {
namespace {

constexpr const char* kBusDriver = "org.freedesktop.DBus";
constexpr const char* kBusDriverPath = "/org/freedesktop/DBus";

// --- Names: checked before they go into a match rule, where a quote would change its meaning.

bool is_name_char(char c, bool allow_dash) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (allow_dash && c == '-');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Dot-separated elements (at least two), none empty or starting with a digit.
bool is_dotted_name(std::string_view name, bool allow_dash) {
    if (name.empty() || name.size() > 255) {
        return false;
    }
    std::size_t elements = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('.', start), name.size());
        const auto element = name.substr(start, end - start);
        if (element.empty() || is_digit(element.front())) {
            return false;
        }
        for (const char c : element) {
            if (!is_name_char(c, allow_dash)) {
                return false;
            }
        }
        ++elements;
        start = end + 1;
    }
    return elements >= 2;
}

bool is_member_name(std::string_view name) {
    if (name.empty() || name.size() > 255 || is_digit(name.front())) {
        return false;
    }
    for (const char c : name) {
        if (!is_name_char(c, false)) {
            return false;
        }
    }
    return true;
}

bool is_object_path(std::string_view path) {
    if (path == "/") {
        return true;
    }
    if (path.empty() || path.front() != '/' || path.back() == '/') {
        return false;
    }
    char previous = '/';
    for (const char c : path.substr(1)) {
        if (c == '/' ? previous == '/' : !is_name_char(c, false)) {
            return false;
        }
        previous = c;
    }
    return true;
}

Result<void> validate(const SignalMatch& match) {
    const auto invalid = [](std::string_view what, std::string_view value) {
        return fail("dbus", fmt::format("not a valid {}: \"{}\"", what, value));
    };
    if (!is_dotted_name(match.sender, true)) {
        return invalid("well-known bus name", match.sender);
    }
    if (!is_object_path(match.path)) {
        return invalid("object path", match.path);
    }
    if (!is_dotted_name(match.interface, false)) {
        return invalid("interface name", match.interface);
    }
    if (!is_member_name(match.member)) {
        return invalid("member name", match.member);
    }
    return {};
}

// The bus announces every change of `name`'s owner with this signal.
std::string owner_change_rule(const std::string& name) {
    return fmt::format(
        "type='signal',sender='{0}',path='{1}',interface='{0}',member='NameOwnerChanged',arg0='{2}"
        "'",
        kBusDriver, kBusDriverPath, name);
}

struct OwnerChange {
    std::string old_owner;
    std::string new_owner;
};

// The unique name of a message's sender ("" when the message carries none).
std::string_view sender_of(const sdbus::Message& message) {
    const char* sender = message.getSender();
    return sender != nullptr ? std::string_view(sender) : std::string_view();
}

}  // namespace

// What the connection's loop hands to the reading task. The loop thread calls in while holding
// the D-Bus library's lock; the reading task never takes that lock (releases a message) while
// holding this one, so the two cannot wait on each other.
class StreamState {
public:
    explicit StreamState(std::shared_ptr<Wakeup> wakeup) : wakeup_(std::move(wakeup)) {}

    // A signal matched the rule. Only the owner's count; until the owner is known, everything is
    // kept in arrival order together with the owner changes and sorted out when it is.
    void arrived(sdbus::Signal signal) {
        {
            std::lock_guard lock(mutex_);
            if (!owner_known_) {
                before_owner_.emplace_back(std::in_place_type<sdbus::Signal>, std::move(signal));
                return;
            }
            if (owner_.empty() || sender_of(signal) != owner_) {
                return;
            }
            ready_.push_back(std::move(signal));
        }
        wakeup_->notify();
    }

    void owner_changed(OwnerChange change) {
        std::lock_guard lock(mutex_);
        if (owner_known_) {
            owner_ = std::move(change.new_owner);
        } else {
            before_owner_.emplace_back(std::in_place_type<OwnerChange>, std::move(change));
        }
    }

    // GetNameOwner answered: `owner` owns the name now ("" for nobody). Walking back from here
    // through the owner changes that came before the answer gives the owner at the arrival of
    // each signal kept so far.
    void owner_resolved(std::string owner) {
        std::vector<Early> early;
        bool any = false;
        {
            std::lock_guard lock(mutex_);
            early.swap(before_owner_);
            std::vector<bool> keep(early.size(), false);
            std::string current = owner;
            for (std::size_t i = early.size(); i-- > 0;) {
                if (const auto* change = std::get_if<OwnerChange>(&early[i])) {
                    current = change->old_owner;
                } else {
                    keep[i] =
                        !current.empty() && sender_of(std::get<sdbus::Signal>(early[i])) == current;
                }
            }
            for (std::size_t i = 0; i < early.size(); ++i) {
                if (keep[i]) {
                    ready_.push_back(std::move(std::get<sdbus::Signal>(early[i])));
                    any = true;
                }
            }
            owner_ = std::move(owner);
            owner_known_ = true;
        }
        if (any) {
            wakeup_->notify();
        }
    }

    void end() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        wakeup_->notify();
    }

    std::optional<sdbus::Signal> take() {
        std::lock_guard lock(mutex_);
        if (ready_.empty()) {
            return std::nullopt;
        }
        std::optional<sdbus::Signal> signal(std::move(ready_.front()));
        ready_.pop_front();
        return signal;
    }

    bool ended() {
        std::lock_guard lock(mutex_);
        return ended_ && ready_.empty();
    }

    // Releases every message held; called while the connection still exists.
    void clear() {
        std::deque<sdbus::Signal> ready;
        std::vector<Early> early;
        std::lock_guard lock(mutex_);
        ready.swap(ready_);
        early.swap(before_owner_);
        // `lock` is released before `ready` and `early` are destroyed (declared after them).
    }

private:
    using Early = std::variant<sdbus::Signal, OwnerChange>;

    std::mutex mutex_;
    bool owner_known_ = false;
    std::vector<Early> before_owner_;
    std::string owner_;
    std::deque<sdbus::Signal> ready_;
    bool ended_ = false;
    std::shared_ptr<Wakeup> wakeup_;
};

struct SignalStream::Subscription {
    Subscription(std::shared_ptr<BusConnection> connection, std::stop_token stop_token,
                 std::shared_ptr<Wakeup> ring)
        : bus(std::move(connection)),
          stop(std::move(stop_token)),
          wakeup(std::move(ring)),
          state(std::make_shared<StreamState>(wakeup)) {}

    ~Subscription() {
        // Each of these removes its rule (or its pending call) from the connection; the removals
        // go out once the loop is woken.
        bus_driver.reset();
        signals.reset();
        owner_changes.reset();
        end_listener.reset();
        bus->flush();
        state->clear();
    }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    // Released last: every message and slot above belongs to this connection.
    std::shared_ptr<BusConnection> bus;
    std::stop_token stop;
    std::shared_ptr<Wakeup> wakeup;
    std::shared_ptr<StreamState> state;
    std::shared_ptr<std::function<void()>> end_listener;
    sdbus::Slot owner_changes;
    std::unique_ptr<sdbus::IProxy> signals;
    std::unique_ptr<sdbus::IProxy> bus_driver;
};

SignalStream::SignalStream(std::unique_ptr<Subscription> subscription)
    : subscription_(std::move(subscription)) {}
SignalStream::SignalStream(SignalStream&&) noexcept = default;
SignalStream& SignalStream::operator=(SignalStream&&) noexcept = default;
SignalStream::~SignalStream() = default;

Result<SignalStream> SignalStream::subscribe(std::shared_ptr<BusConnection> bus,
                                             const SignalMatch& match, std::stop_token stop,
                                             std::shared_ptr<Wakeup> wakeup) {
    if (auto valid = validate(match); !valid) {
        return fail(std::move(valid.error()));
    }
    if (!wakeup) {
        wakeup = std::make_shared<Wakeup>();
    }
    auto sub = std::make_unique<Subscription>(std::move(bus), std::move(stop), std::move(wakeup));
    const auto state = sub->state;
    sub->end_listener = std::make_shared<std::function<void()>>([state] { state->end(); });
    if (!sub->bus->add_end_listener(sub->end_listener)) {
        state->end();
    }
    try {
        auto& connection = sub->bus->get();
        // Owner changes first, so none is missed between the question and its answer.
        sub->owner_changes = connection.addMatch(
            owner_change_rule(match.sender),
            [state, name = match.sender](sdbus::Message message) {
                if (sender_of(message) != kBusDriver) {
                    return;  // only the bus itself speaks for the bus
                }
                std::string changed;
                OwnerChange change;
                try {
                    message >> changed >> change.old_owner >> change.new_owner;
                } catch (const sdbus::Error&) {
                    return;
                }
                if (changed == name) {
                    state->owner_changed(std::move(change));
                }
            },
            sdbus::return_slot);
        // Subscribing waits for the bus to confirm the rule, as adding the one above does.
        sub->signals = sdbus::createProxy(connection, sdbus::ServiceName{match.sender},
                                          sdbus::ObjectPath{match.path});
        sub->signals->registerSignalHandler(
            sdbus::InterfaceName{match.interface}, sdbus::SignalName{match.member},
            [state](sdbus::Signal signal) { state->arrived(std::move(signal)); });

        sub->bus_driver = sdbus::createProxy(connection, sdbus::ServiceName{kBusDriver},
                                             sdbus::ObjectPath{kBusDriverPath});
        auto call = sub->bus_driver->createMethodCall(sdbus::InterfaceName{kBusDriver},
                                                      sdbus::MethodName{"GetNameOwner"});
        call << match.sender;
        sub->bus_driver->callMethodAsync(
            call, [state](sdbus::MethodReply reply, std::optional<sdbus::Error> error) {
                // NameHasNoOwner, or no answer at all: nobody owns it as far as the stream can
                // tell, and the next owner change says who does.
                std::string owner;
                if (!error) {
                    try {
                        reply >> owner;
                    } catch (const sdbus::Error&) {
                        owner.clear();
                    }
                }
                state->owner_resolved(std::move(owner));
            });
    } catch (const sdbus::Error& e) {
        return fail(from_sdbus(e));
    }
    // The rules were confirmed by the bus already; the loop may have to deliver what arrived
    // while they were being added, which sd-bus read outside the loop.
    sub->bus->flush();
    return SignalStream(std::move(sub));
}

std::optional<sdbus::Signal> SignalStream::try_next() {
    auto signal = subscription_->state->take();
    if (signal) {
        try {
            // Streams of one member on one connection share each message; read it from the start.
            signal->rewind(true);
        } catch (const sdbus::Error&) {
        }
    }
    return signal;
}

bool SignalStream::ended() const {
    return subscription_->state->ended();
}

asio::awaitable<std::optional<sdbus::Signal>> SignalStream::next() {
    for (;;) {
        if (subscription_->stop.stop_requested()) {
            co_return std::nullopt;
        }
        if (auto signal = try_next()) {
            co_return signal;
        }
        if (ended()) {
            co_return std::nullopt;
        }
        std::stop_token stop = subscription_->stop;
        co_await subscription_->wakeup->wait(std::move(stop));
    }
}

asio::awaitable<std::optional<sdbus::Signal>> next_signal(SignalStream& stream) {
    return stream.next();
}

}  // namespace orvik::dbus
