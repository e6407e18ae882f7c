#pragma once

// A local HTTP server for tests: cpp-httplib on 127.0.0.1 and a free port, serving from a thread
// of its own until it is destroyed. It records every request it receives.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder.hpp"

namespace orvik::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string authorization;
    std::string body;
};

class HttpServer {
public:
    HttpServer();
    ~HttpServer();

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Add handlers before start().
    httplib::Server& server() noexcept { return server_; }
    // Binds and starts serving.
    void start();

    [[nodiscard]] int port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>"
    [[nodiscard]] std::string base_url() const;

    [[nodiscard]] std::vector<SeenRequest> requests() const;
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    Recorder<SeenRequest> requests_;
};

}  // namespace orvik::testing
