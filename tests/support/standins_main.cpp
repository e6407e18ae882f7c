// orvik-standins: hosts the polkit and systemd stand-ins on the bus named by
// DBUS_SYSTEM_BUS_ADDRESS, for a local sandbox where the daemon runs against a private bus.
// Every request served is logged to stdout, one line each.

#include <signal.h>

#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "support/notifications_standin.hpp"
#include "support/polkit_standin.hpp"
#include "support/systemd_standin.hpp"

namespace {

constexpr const char* kUsage =
    "usage: orvik-standins [--deny] [--restart-fails] [--notifications]\n"
    "\n"
    "Serves org.freedesktop.PolicyKit1 and org.freedesktop.systemd1 on the bus at\n"
    "DBUS_SYSTEM_BUS_ADDRESS until SIGINT or SIGTERM.\n"
    "\n"
    "  --notifications  also serve org.freedesktop.Notifications on DBUS_SESSION_BUS_ADDRESS\n"
    "  --deny           polkit refuses every authorization check\n"
    "  --restart-fails  systemd answers RestartUnit with org.freedesktop.systemd1.NoSuchUnit\n";

std::mutex output_mutex;

void log_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

const char* verdict_text(orvik::testing::PolkitStandIn::Verdict verdict) {
    using Verdict = orvik::testing::PolkitStandIn::Verdict;
    switch (verdict) {
        case Verdict::yes:
            return "yes";
        case Verdict::no:
            return "no";
        case Verdict::failed:
            return "error";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    bool deny = false;
    bool restart_fails = false;
    bool notifications = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--deny") {
            deny = true;
        } else if (arg == "--restart-fails") {
            restart_fails = true;
        } else if (arg == "--notifications") {
            notifications = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "orvik-standins: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
    }

    const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (address == nullptr || *address == '\0') {
        std::cerr << "orvik-standins: DBUS_SYSTEM_BUS_ADDRESS is not set\n";
        return 2;
    }

    // Block the stop signals before any thread exists, so every event loop thread inherits the
    // mask and only sigwait() below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::cerr << "orvik-standins: cannot block SIGINT/SIGTERM\n";
        return 1;
    }

    try {
        orvik::testing::PolkitStandIn polkit(address);
        polkit.set_answer(!deny);
        polkit.set_observer([](const orvik::testing::PolkitStandIn::Check& check,
                               orvik::testing::PolkitStandIn::Verdict verdict) {
            log_line("polkit: " + check.action_id + " for " + check.bus_name + " -> " +
                     verdict_text(verdict));
        });

        orvik::testing::SystemdStandIn systemd(address);
        if (restart_fails) {
            systemd.set_fail("org.freedesktop.systemd1.NoSuchUnit");
        }
        systemd.set_observer([](const orvik::testing::SystemdStandIn::Restart& restart) {
            log_line("systemd: RestartUnit " + restart.unit + " " + restart.mode);
        });

        std::unique_ptr<orvik::testing::NotificationsStandIn> notices;
        if (notifications) {
            const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
            if (session == nullptr || *session == '\0') {
                std::cerr << "orvik-standins: DBUS_SESSION_BUS_ADDRESS is not set\n";
                return 2;
            }
            notices = std::make_unique<orvik::testing::NotificationsStandIn>(session);
            notices->set_observer([](const orvik::testing::NotificationsStandIn::Notification& n) {
                log_line("notification: " + n.summary + " | " + n.body);
            });
        }

        std::cerr << "orvik-standins: serving on " << address << (deny ? " (polkit denies)" : "")
                  << (restart_fails ? " (restarts fail)" : "") << "\n";

        int received = 0;
        while (sigwait(&stop_signals, &received) != 0) {
        }
        std::cerr << "orvik-standins: stopping on signal " << received << "\n";
    } catch (const std::exception& e) {
        std::cerr << "orvik-standins: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
