// orvik-server-standin: a stand-in for the members' server, for the local sandbox. It answers on
// 127.0.0.1 the HTTP routes the daemon uses, with fixed sample data, and logs every request to
// stdout, one line each, until SIGINT or SIGTERM. With --serve-dir it also serves the files of a
// directory, such as a package repository.

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <exception>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace {

constexpr const char* kUsage =
    "usage: orvik-server-standin [--port N] [--token T] [--print-port] [--serve-dir DIR]\n"
    "\n"
    "Serves the members' server routes the daemon uses on 127.0.0.1 until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N          port to listen on (default 0: any free port)\n"
    "  --token T         bearer token the requests must carry (default \"sandbox-token\")\n"
    "  --print-port      print the bound port on its own line on stdout once listening\n"
    "  --serve-dir DIR   also serve the files in DIR at /repo/, e.g. a package repository\n";

// What the sandbox server hands out. The keys are sample values, not used anywhere else.
struct SandboxData {
    std::string token = "sandbox-token";
    std::string interface_private_key = "M8sv5bk4mr/pY+tuP+POPs0dM25QQds+NQbA7HDtCSk=";
    std::string interface_address = "10.77.0.2/32";
    std::string peer_public_key = "WnklRIDClKgbqbzEUGfNJ6W0QQAOI3Ha80DN8YZ+62I=";
    std::string peer_endpoint = "127.0.0.1:51820";
    std::string peer_allowed_ips = "10.77.0.0/24";
};

struct Options {
    int port = 0;
    bool print_port = false;
    // Served at kServedPath when not empty.
    std::string serve_dir;
    SandboxData data;
};

constexpr const char* kServedPath = "/repo";

std::mutex output_mutex;

void log_line(const std::string& line) {
    std::lock_guard lock(output_mutex);
    std::cout << line << std::endl;
}

bool authorized(const httplib::Request& request, const SandboxData& data) {
    return request.get_header_value("Authorization") == "Bearer " + data.token;
}

std::string wireguard_config(const SandboxData& data, const std::string& device_id) {
    std::ostringstream config;
    config << "# orvik sandbox configuration for " << device_id << "\n"
           << "[Interface]\n"
           << "PrivateKey = " << data.interface_private_key << "\n"
           << "Address = " << data.interface_address << "\n"
           << "\n"
           << "[Peer]\n"
           << "PublicKey = " << data.peer_public_key << "\n"
           << "Endpoint = " << data.peer_endpoint << "\n"
           << "AllowedIPs = " << data.peer_allowed_ips << "\n";
    return config.str();
}

// Registers every route of the stand-in on `server`. `data` must outlive the server.
void add_routes(httplib::Server& server, const SandboxData& data) {
    server.Get(R"(/api/relay-vpn/device/([^/]+))",
               [&data](const httplib::Request& request, httplib::Response& response) {
                   if (!authorized(request, data)) {
                       response.status = 401;
                       response.set_content("unauthorized\n", "text/plain; charset=utf-8");
                       return;
                   }
                   response.set_content(wireguard_config(data, request.matches[1].str()),
                                        "text/plain; charset=utf-8");
               });
}

std::optional<int> parse_port(std::string_view text) {
    int port = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        return std::nullopt;
    }
    return port;
}

// Fills `options` from the command line; returns an exit status when the program should stop.
std::optional<int> parse_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--port" && has_value) {
            const auto port = parse_port(argv[++i]);
            if (!port) {
                std::cerr << "orvik-server-standin: invalid port " << argv[i] << "\n";
                return 2;
            }
            options.port = *port;
        } else if (arg == "--token" && has_value) {
            options.data.token = argv[++i];
        } else if (arg == "--serve-dir" && has_value) {
            options.serve_dir = argv[++i];
        } else if (arg == "--print-port") {
            options.print_port = true;
        } else if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        } else {
            std::cerr << "orvik-server-standin: unknown option or missing value: " << arg << "\n"
                      << kUsage;
            return 2;
        }
    }
    return std::nullopt;
}

// Binds to 127.0.0.1; returns the bound port, or a value <= 0 on failure.
int bind_loopback(httplib::Server& server, int port) {
    if (port == 0) {
        return server.bind_to_any_port("127.0.0.1");
    }
    return server.bind_to_port("127.0.0.1", port) ? port : -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (const auto status = parse_options(argc, argv, options)) {
        return *status;
    }

    // Block the stop signals before any thread exists, so the server's threads inherit the mask
    // and only sigwait() below sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
        std::cerr << "orvik-server-standin: cannot block SIGINT/SIGTERM\n";
        return 1;
    }

    try {
        httplib::Server server;
        // httplib's default options set SO_REUSEPORT, which would let a second stand-in share a
        // port given with --port; SO_REUSEADDR alone still allows restarting on the same port.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, static_cast<socklen_t>(sizeof(yes)));
        });
        add_routes(server, options.data);
        if (!options.serve_dir.empty() && !server.set_mount_point(kServedPath, options.serve_dir)) {
            std::cerr << "orvik-server-standin: cannot serve " << options.serve_dir
                      << ": not a directory\n";
            return 1;
        }
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            log_line(request.method + " " + request.path + " -> " +
                     std::to_string(response.status));
        });

        const int port = bind_loopback(server, options.port);
        if (port <= 0) {
            std::cerr << "orvik-server-standin: cannot listen on 127.0.0.1:" << options.port
                      << "\n";
            return 1;
        }
        std::atomic<bool> finished = false;
        std::thread serving([&server, &finished] {
            if (!server.listen_after_bind()) {
                std::cerr << "orvik-server-standin: the server stopped on an error\n";
            }
            finished = true;
        });
        // stop() only takes effect once the accept loop runs, so wait for it before announcing
        // the port and waiting for a signal.
        while (!server.is_running() && !finished) {
            std::this_thread::yield();
        }
        if (finished) {
            serving.join();
            return 1;
        }
        if (options.print_port) {
            log_line(std::to_string(port));
        }
        std::cerr << "orvik-server-standin: serving on http://127.0.0.1:" << port << "\n";

        int received = 0;
        while (sigwait(&stop_signals, &received) != 0) {
        }
        std::cerr << "orvik-server-standin: stopping on signal " << received << "\n";
        server.stop();
        serving.join();
    } catch (const std::exception& e) {
        std::cerr << "orvik-server-standin: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
