// bus_policy_probe: one request to a bus, for the bus policy test, which runs it as an
// unprivileged user. sd-bus rather than sdbus-c++, because a method call without an interface
// field is one of the requests to try.
//
//   bus_policy_probe ADDRESS call DESTINATION PATH INTERFACE MEMBER   (INTERFACE "-": none)
//   bus_policy_probe ADDRESS own NAME
//
// Writes one line to standard error: "ok", or the error's name, ": " and its message. The exit
// status is 0 once the request got an answer, 2 when the bus could not be reached.

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace {

struct BusRelease {
    void operator()(sd_bus* bus) const noexcept { sd_bus_flush_close_unref(bus); }
};
struct MessageRelease {
    void operator()(sd_bus_message* message) const noexcept { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusRelease>;
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;

// An sd_bus_error that frees what it holds.
class BusError {
public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error_); }

    sd_bus_error* get() noexcept { return &error_; }
    [[nodiscard]] std::string text(int rc) const {
        if (sd_bus_error_is_set(&error_) != 0) {
            return std::string(error_.name) + ": " + (error_.message ? error_.message : "");
        }
        return std::string("errno: ") + std::strerror(-rc);
    }

private:
    sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

int report(const std::string& line, int status) {
    std::fprintf(stderr, "%s\n", line.c_str());
    return status;
}

Bus connect(const char* address) {
    sd_bus* raw = nullptr;
    if (sd_bus_new(&raw) < 0) {
        return nullptr;
    }
    Bus bus(raw);
    if (sd_bus_set_address(bus.get(), address) < 0 || sd_bus_set_bus_client(bus.get(), 1) < 0 ||
        sd_bus_start(bus.get()) < 0) {
        return nullptr;
    }
    return bus;
}

int call(sd_bus* bus, const char* destination, const char* path, const char* interface,
         const char* member) {
    sd_bus_message* raw = nullptr;
    if (const int rc = sd_bus_message_new_method_call(
            bus, &raw, destination, path, std::string_view(interface) == "-" ? nullptr : interface,
            member);
        rc < 0) {
        return report(std::string("cannot make the call: ") + std::strerror(-rc), 2);
    }
    const Message message(raw);
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call(bus, message.get(), 10'000'000, error.get(), &raw_reply);
    const Message reply(raw_reply);
    return rc < 0 ? report(error.text(rc), 0) : report("ok", 0);
}

int own(sd_bus* bus, const char* name) {
    BusError error;
    sd_bus_message* raw_reply = nullptr;
    const int rc = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus", "RequestName", error.get(),
                                      &raw_reply, "su", name, 4U);
    const Message reply(raw_reply);
    return rc < 0 ? report(error.text(rc), 0) : report("ok", 0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::span<char*> args(argv, static_cast<std::size_t>(argc));
    if (args.size() < 3) {
        return report("usage: bus_policy_probe ADDRESS call|own ...", 2);
    }
    const Bus bus = connect(args[1]);
    if (!bus) {
        return report("cannot connect to the bus", 2);
    }
    const std::string_view what = args[2];
    if (what == "call" && args.size() == 7) {
        return call(bus.get(), args[3], args[4], args[5], args[6]);
    }
    if (what == "own" && args.size() == 4) {
        return own(bus.get(), args[3]);
    }
    return report("usage: bus_policy_probe ADDRESS call|own ...", 2);
}
