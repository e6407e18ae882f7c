// orvik-server-standin: a stand-in for the members' server, for the local sandbox and for
// screenshots. It answers on 127.0.0.1, with fixed sample data, every route the daemon and the
// desktop application use, serves the browser login page, and logs every request to stdout, one
// line each, until SIGINT or SIGTERM. With --serve-dir it also serves the files of a directory,
// such as a package repository.
//
// Routes (those under /api/ want "Authorization: Bearer <token>", except the icons, which the
// desktop's image elements load without it):
//   GET    /api/relay-vpn/device/<id>                 WireGuard configuration (text)
//   GET    /api/my-orvik                              the user's devices
//   GET    /api/eol                                   devices near the end of support, by owner
//   GET    /api/one-time-password                     own codes and codes shared with the user
//   PUT    /api/one-time-password/<id>                {"accountName": ...}: rename an own code
//   DELETE /api/one-time-password/<id>                delete an own code
//   POST   /api/one-time-password/<id>/share          {"sharedWith": [<member id>, ...]}
//   GET    /api/owner/other                           the other members
//   POST   /api/device/computer                       inventory upload: 204
//   GET    /api/icons/<name>, /static/img/<path>      small SVG icons
//   GET    /desktop-login                             posts host and token to the desktop

#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <exception>
#include <iostream>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/server_standin_data.hpp"
#include "support/server_standin_pages.hpp"

namespace {

using orvik::testing::CodeChange;
using orvik::testing::ServerSampleData;

constexpr const char* kUsage =
    "usage: orvik-server-standin [--port N] [--token T] [--print-port] [--serve-dir DIR]\n"
    "                            [--login-port N]\n"
    "\n"
    "Serves the members' server routes of the daemon and the desktop application on 127.0.0.1\n"
    "until SIGINT or SIGTERM.\n"
    "\n"
    "  --port N          port to listen on (default 0: any free port)\n"
    "  --token T         bearer token the requests must carry (default \"sandbox-token\")\n"
    "  --print-port      print the bound port on its own line on stdout once listening\n"
    "  --serve-dir DIR   also serve the files in DIR at /repo/, e.g. a package repository\n"
    "  --login-port N    port of the desktop's login callback that /desktop-login posts to\n"
    "                    (default 10523)\n";

constexpr const char* kText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";
constexpr const char* kSvg = "image/svg+xml";

// What the sandbox server hands out. The keys are sample values, not used anywhere else.
struct SandboxData {
    std::string token = "sandbox-token";
    std::string interface_private_key = "M8sv5bk4mr/pY+tuP+POPs0dM25QQds+NQbA7HDtCSk=";
    std::string interface_address = "10.77.0.2/32";
    std::string peer_public_key = "WnklRIDClKgbqbzEUGfNJ6W0QQAOI3Ha80DN8YZ+62I=";
    std::string peer_endpoint = "127.0.0.1:51820";
    std::string peer_allowed_ips = "10.77.0.0/24";
    // The port of the desktop's login callback.
    int login_port = 10523;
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

void refuse(httplib::Response& response, int status, const std::string& message) {
    response.status = status;
    response.set_content(message + "\n", kText);
}

// `handler` behind the bearer token: a request without "Authorization: Bearer <token>" gets 401.
// `token` must outlive the server.
httplib::Server::Handler with_token(const std::string& token, httplib::Server::Handler handler) {
    return [&token, handler = std::move(handler)](const httplib::Request& request,
                                                  httplib::Response& response) {
        if (request.get_header_value("Authorization") != "Bearer " + token) {
            refuse(response, 401, "unauthorized");
            return;
        }
        handler(request, response);
    };
}

// A route behind the token that answers with the JSON text `answer()`.
template <class Answer>
httplib::Server::Handler json_answer(const std::string& token, Answer answer) {
    return with_token(token, [answer](const httplib::Request&, httplib::Response& response) {
        response.set_content(answer(), kJson);
    });
}

// A code id as it stands in a path: decimal, with a minus sign when negative.
std::optional<std::int64_t> parse_id(const std::string& text) {
    std::int64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return id;
}

// The rename body {"accountName": <text>}.
std::optional<std::string> account_name_from(const std::string& body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object() || !value.contains("accountName") ||
        !value.at("accountName").is_string()) {
        return std::nullopt;
    }
    return value.at("accountName").get<std::string>();
}

// The share body {"sharedWith": [<member id>, ...]}.
std::optional<std::vector<std::int64_t>> owner_ids_from(const std::string& body) {
    const auto value = nlohmann::json::parse(body, nullptr, false);
    if (!value.is_object() || !value.contains("sharedWith") || !value.at("sharedWith").is_array()) {
        return std::nullopt;
    }
    std::vector<std::int64_t> ids;
    for (const auto& id : value.at("sharedWith")) {
        if (!id.is_number_integer() ||
            (id.is_number_unsigned() &&
             id.get<std::uint64_t>() >
                 static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
            return std::nullopt;
        }
        ids.push_back(id.get<std::int64_t>());
    }
    return ids;
}

void answer_change(httplib::Response& response, CodeChange change) {
    switch (change) {
        case CodeChange::done:
            response.status = 204;
            return;
        case CodeChange::unknown_code:
            refuse(response, 404, "no such code");
            return;
        case CodeChange::not_owner:
            refuse(response, 403, "the code belongs to another member");
            return;
        case CodeChange::unknown_member:
            refuse(response, 400, "sharedWith names an unknown member");
            return;
    }
}

// The routes of the two-factor codes.
void add_code_routes(httplib::Server& server, const SandboxData& data, ServerSampleData& sample) {
    server.Get("/api/one-time-password",
               json_answer(data.token, [&sample] { return sample.one_time_passwords(); }));
    server.Put(R"(/api/one-time-password/([^/]+))",
               with_token(data.token,
                          [&sample](const httplib::Request& request, httplib::Response& response) {
                              const auto id = parse_id(request.matches[1].str());
                              const auto name = account_name_from(request.body);
                              if (!id) {
                                  refuse(response, 404, "no such code");
                              } else if (!name) {
                                  refuse(response, 400, R"(expected {"accountName": <text>})");
                              } else {
                                  answer_change(response, sample.rename_code(*id, *name));
                              }
                          }));
    server.Delete(R"(/api/one-time-password/([^/]+))",
                  with_token(data.token, [&sample](const httplib::Request& request,
                                                   httplib::Response& response) {
                      const auto id = parse_id(request.matches[1].str());
                      if (!id) {
                          refuse(response, 404, "no such code");
                      } else {
                          answer_change(response, sample.delete_code(*id));
                      }
                  }));
    server.Post(R"(/api/one-time-password/([^/]+)/share)",
                with_token(data.token, [&sample](const httplib::Request& request,
                                                 httplib::Response& response) {
                    const auto id = parse_id(request.matches[1].str());
                    const auto owner_ids = owner_ids_from(request.body);
                    if (!id) {
                        refuse(response, 404, "no such code");
                    } else if (!owner_ids) {
                        refuse(response, 400, R"(expected {"sharedWith": [<member id>, ...]})");
                    } else {
                        answer_change(response, sample.share_code(*id, *owner_ids));
                    }
                }));
}

// The last path segment of `path` without its extension: "profile/anna.svg" gives "anna".
std::string icon_name(std::string_view path) {
    if (const auto slash = path.rfind('/'); slash != std::string_view::npos) {
        path.remove_prefix(slash + 1);
    }
    return std::string(path.substr(0, path.find('.')));
}

// Registers every route of the stand-in on `server`. `data` and `sample` must outlive the server.
void add_routes(httplib::Server& server, const SandboxData& data, ServerSampleData& sample) {
    server.Get(R"(/api/relay-vpn/device/([^/]+))",
               with_token(data.token, [&data](const httplib::Request& request,
                                              httplib::Response& response) {
                   response.set_content(wireguard_config(data, request.matches[1].str()), kText);
               }));
    server.Get("/api/my-orvik", json_answer(data.token, [&sample] { return sample.my_devices(); }));
    server.Get("/api/eol", json_answer(data.token, [&sample] { return sample.eol_devices(); }));
    server.Get("/api/owner/other",
               json_answer(data.token, [&sample] { return sample.other_owners(); }));
    add_code_routes(server, data, sample);
    // The inventory upload is only checked for being a device record; the log shows its size.
    server.Post(
        "/api/device/computer",
        with_token(data.token, [](const httplib::Request& request, httplib::Response& response) {
            const auto record = nlohmann::json::parse(request.body, nullptr, false);
            if (!record.is_object() || !record.contains("id") || !record.at("id").is_string()) {
                refuse(response, 400, R"(expected a device record with a text "id")");
                return;
            }
            response.status = 204;
        }));

    // The code cards load their icons as plain images, without the token.
    server.Get(R"(/api/icons/([^/]+))",
               [](const httplib::Request& request, httplib::Response& response) {
                   response.set_content(orvik::testing::icon_svg(request.matches[1].str()), kSvg);
               });
    server.Get(
        R"(/static/img/(.+))", [](const httplib::Request& request, httplib::Response& response) {
            const std::string name = icon_name(request.matches[1].str());
            response.set_content(orvik::testing::icon_svg(name == "default" ? "" : name), kSvg);
        });
    server.Get("/desktop-login", [&data](const httplib::Request&, httplib::Response& response) {
        response.set_header("Cache-Control", "no-store");
        response.set_content(orvik::testing::desktop_login_page(data.token, data.login_port),
                             "text/html; charset=utf-8");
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
        } else if (arg == "--login-port" && has_value) {
            const auto port = parse_port(argv[++i]);
            if (!port || *port == 0) {
                std::cerr << "orvik-server-standin: invalid login port " << argv[i] << "\n";
                return 2;
            }
            options.data.login_port = *port;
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
        // Declared before the server, so it outlives the server's threads.
        ServerSampleData sample;
        httplib::Server server;
        // httplib's default options set SO_REUSEPORT, which would let a second stand-in share a
        // port given with --port; SO_REUSEADDR alone still allows restarting on the same port.
        server.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, static_cast<socklen_t>(sizeof(yes)));
        });
        // One request per connection. Qt Quick's image loader pipelines its requests on a kept
        // connection, which httplib does not handle: it answers the requests out of step, and
        // the code cards then show each other's icons.
        server.set_keep_alive_max_count(1);
        add_routes(server, options.data, sample);
        if (!options.serve_dir.empty() && !server.set_mount_point(kServedPath, options.serve_dir)) {
            std::cerr << "orvik-server-standin: cannot serve " << options.serve_dir
                      << ": not a directory\n";
            return 1;
        }
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::string line =
                request.method + " " + request.path + " -> " + std::to_string(response.status);
            if (!request.body.empty()) {
                line += " (body " + std::to_string(request.body.size()) + " bytes)";
            }
            log_line(line);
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
        // One write, so a reader of standard error gets the whole line at once.
        const std::string announcement =
            "orvik-server-standin: serving on http://127.0.0.1:" + std::to_string(port) + "\n";
        std::cerr << announcement << std::flush;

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
