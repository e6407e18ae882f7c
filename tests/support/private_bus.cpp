#include "support/private_bus.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sdbus-c++/sdbus-c++.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "support/unique_sd_bus.hpp"

extern char** environ;

namespace orvik::testing {

namespace {

// sockaddr_un::sun_path is 108 bytes; keep well clear of it.
constexpr std::size_t kMaxSocketPath = 100;
constexpr int kAddressFd = 3;
constexpr std::chrono::milliseconds kStopDeadline{5'000};

std::runtime_error system_failure(const std::string& what, int err) {
    return std::runtime_error("PrivateBus: " + what + ": " + std::strerror(err));
}

std::string xml_escape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::filesystem::path make_temp_dir() {
    std::filesystem::path base = "/tmp";
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
        std::filesystem::path candidate = tmp;
        // The socket lives inside the directory, so a deep TMPDIR could overflow sun_path.
        if (candidate.string().size() + std::string("/orvik-bus-XXXXXX/bus").size() <
            kMaxSocketPath) {
            base = candidate;
        }
    }
    std::string pattern = (base / "orvik-bus-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw system_failure("cannot create a temporary directory under " + base.string(), errno);
    }
    return pattern;
}

// Waits until `pid` has exited or the deadline passes. Returns true if it exited (it is not
// reaped here). Falls back to "unknown" (false) if pidfds are not available.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds deadline) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        return false;
    }
    pollfd pfd{static_cast<int>(fd), POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool exited = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            break;
        }
        const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r > 0) {
            exited = true;
            break;
        }
        if (r == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(static_cast<int>(fd));
    return exited;
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string describe_exit(pid_t pid) {
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid) {
        if (WIFEXITED(status)) {
            return " (dbus-daemon exited with status " + std::to_string(WEXITSTATUS(status)) + ")";
        }
        if (WIFSIGNALED(status)) {
            return " (dbus-daemon killed by signal " + std::to_string(WTERMSIG(status)) + ")";
        }
    }
    return {};
}

}  // namespace

PrivateBus::PrivateBus() : PrivateBus(Options{}) {}

PrivateBus::PrivateBus(Kind kind, std::vector<std::string> denied_names)
    : PrivateBus(Options{.kind = kind, .denied_names = std::move(denied_names)}) {}

PrivateBus::PrivateBus(Options options) : kind_(options.kind) {
    try {
        start(options);
    } catch (...) {
        stop();
        throw;
    }
}

PrivateBus::~PrivateBus() {
    stop();
}

std::string PrivateBus::socket_path() const {
    return (dir_ / "bus").string();
}

void PrivateBus::start(const Options& options) {
    dir_ = make_temp_dir();
    write_config(options);
    spawn_daemon(options.start_deadline);
}

void PrivateBus::write_config(const Options& options) const {
    const auto path = dir_ / "bus.conf";
    std::ofstream out(path);
    if (!out) {
        throw std::runtime_error("PrivateBus: cannot write " + path.string());
    }
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
        << "  <type>" << (options.kind == Kind::system ? "system" : "session") << "</type>\n"
        << "  <listen>unix:path=" << xml_escape(socket_path()) << "</listen>\n"
        << "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow receive_sender=\"*\"/>\n";
    // Later rules win within a context, so the denials come after the blanket allow.
    for (const auto& name : options.denied_names) {
        out << "    <deny own=\"" << xml_escape(name) << "\"/>\n";
    }
    out << "  </policy>\n";
    if (options.max_replies_per_connection) {
        out << "  <limit name=\"max_replies_per_connection\">"
            << *options.max_replies_per_connection << "</limit>\n";
    }
    out << "</busconfig>\n";
    out.close();
    if (!out) {
        throw std::runtime_error("PrivateBus: cannot write " + path.string());
    }
}

void PrivateBus::spawn_daemon(std::chrono::milliseconds deadline) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw system_failure("pipe2", errno);
    }
    const int read_fd = fds[0];
    const int write_fd = fds[1];

    // setpriv makes the bus die with the test process, also when a test is killed at its time
    // limit and never runs its destructors.
    std::vector<std::string> args = {
        "setpriv",
        "--pdeathsig",
        "TERM",
        "dbus-daemon",
        "--nofork",
        "--nosyslog",
        "--config-file=" + (dir_ / "bus.conf").string(),
        "--print-address=" + std::to_string(kAddressFd),
    };
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 onto kAddressFd clears close-on-exec (glibc also does so when the numbers coincide).
    posix_spawn_file_actions_adddup2(&actions, write_fd, kAddressFd);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, "setpriv", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(write_fd);
    if (rc != 0) {
        ::close(read_fd);
        throw system_failure("cannot start dbus-daemon", rc);
    }
    pid_ = pid;

    std::string text;
    std::string failure;
    const auto until = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        const auto newline = text.find('\n');
        if (newline != std::string::npos) {
            address_ = text.substr(0, newline);
            break;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            failure = "timed out waiting for dbus-daemon to print its address";
            break;
        }
        pollfd pfd{read_fd, POLLIN, 0};
        const int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            failure = std::string("poll: ") + std::strerror(errno);
            break;
        }
        if (r == 0) {
            continue;  // the deadline check above ends the loop
        }
        char buffer[512];
        const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) {
                continue;
            }
            failure = std::string("read: ") + std::strerror(errno);
            break;
        }
        if (n == 0) {
            // Give the daemon a moment to finish dying so the status can be reported.
            wait_for_exit(pid_, std::chrono::milliseconds{1'000});
            failure = "dbus-daemon closed its address pipe without printing an address" +
                      describe_exit(pid_);
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(read_fd);

    if (!failure.empty()) {
        throw std::runtime_error("PrivateBus: " + failure);
    }
    if (address_.empty()) {
        throw std::runtime_error("PrivateBus: dbus-daemon printed an empty address");
    }
}

void PrivateBus::stop() noexcept {
    if (pid_ > 0) {
        if (::kill(pid_, SIGTERM) == 0 && !wait_for_exit(pid_, kStopDeadline)) {
            // Either it ignored SIGTERM or pidfds are unavailable; SIGKILL is harmless if it has
            // already gone (the zombie is still ours, so the pid cannot have been reused).
            ::kill(pid_, SIGKILL);
        }
        reap(pid_);
        pid_ = -1;
    }

    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->previous) {
            ::setenv(it->name.c_str(), it->previous->c_str(), 1);
        } else {
            ::unsetenv(it->name.c_str());
        }
    }
    saved_env_.clear();

    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        dir_.clear();
    }
}

void PrivateBus::export_variable(const char* name) {
    bool saved = false;
    for (const auto& entry : saved_env_) {
        saved = saved || entry.name == name;
    }
    if (!saved) {
        const char* previous = std::getenv(name);
        saved_env_.push_back(
            {name, previous ? std::optional<std::string>(previous) : std::nullopt});
    }
    if (::setenv(name, address_.c_str(), 1) != 0) {
        throw system_failure(std::string("setenv ") + name, errno);
    }
}

void PrivateBus::export_as_system_bus() {
    export_variable("DBUS_SYSTEM_BUS_ADDRESS");
}

void PrivateBus::export_as_session_bus() {
    export_variable("DBUS_SESSION_BUS_ADDRESS");
}

std::unique_ptr<sdbus::IConnection> PrivateBus::connect() const {
    return sdbus::createSessionBusConnectionWithAddress(address_);
}

namespace {

// Receives one file descriptor sent over `channel`; -1 when none came.
int receive_fd(int channel) {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    if (::recvmsg(channel, &message, MSG_CMSG_CLOEXEC) != 1) {
        return -1;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) {
        return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof(fd));
    return fd;
}

// In a child of a multi-threaded process: system calls only. Connects to `address` as `uid` and
// sends the socket over `channel`.
[[noreturn]] void connect_in_child(const sockaddr_un& address, uid_t uid, int channel) {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setresgid, uid, uid, uid) != 0 ||
        ::syscall(SYS_setresuid, uid, uid, uid) != 0) {
        ::_exit(1);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(2);
    }
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(fd));
    ::_exit(::sendmsg(channel, &message, 0) == 1 ? 0 : 3);
}

}  // namespace

std::unique_ptr<sdbus::IConnection> PrivateBus::connect_as(uid_t uid) const {
    // The bus lets every user in; other users reach its socket through the directory.
    std::filesystem::permissions(dir_, std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket_path();
    if (path.size() >= sizeof(address.sun_path)) {
        throw std::runtime_error("PrivateBus: socket path too long: " + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    // The bus learns a connection's user from the process that connects the socket, so a child
    // that has become `uid` connects it and hands it over.
    int channel[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) {
        throw system_failure("socketpair", errno);
    }
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(channel[0]);
        ::close(channel[1]);
        throw system_failure("fork", err);
    }
    if (child == 0) {
        connect_in_child(address, uid, channel[1]);
    }
    ::close(channel[1]);
    const int fd = receive_fd(channel[0]);
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        throw std::runtime_error("PrivateBus: could not connect as user " + std::to_string(uid) +
                                 " (child status " + std::to_string(status) + ")");
    }

    sd_bus* raw = nullptr;
    if (const int rc = ::sd_bus_new(&raw); rc < 0) {
        ::close(fd);
        throw system_failure("sd_bus_new", -rc);
    }
    UniqueSdBus connection(raw);
    if (const int rc = ::sd_bus_set_fd(raw, fd, fd); rc < 0) {
        ::close(fd);
        throw system_failure("sd_bus_set_fd", -rc);
    }
    int rc = ::sd_bus_set_bus_client(raw, 1);
    if (rc >= 0) {
        rc = ::sd_bus_start(raw);
    }
    if (rc < 0) {
        throw system_failure("connecting as user " + std::to_string(uid), -rc);
    }
    // The connection takes the bus over.
    return sdbus::createBusConnection(connection.release());
}

}  // namespace orvik::testing
