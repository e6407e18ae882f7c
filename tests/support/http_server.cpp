#include "support/http_server.hpp"

#include <stdexcept>

namespace orvik::testing {

HttpServer::HttpServer() {
    server_.set_pre_routing_handler([this](const httplib::Request& request, httplib::Response&) {
        requests_.add({request.method, request.path, request.get_header_value("Authorization"),
                       request.body});
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

HttpServer::~HttpServer() {
    server_.stop();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void HttpServer::start() {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("could not bind the test HTTP server");
    }
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Stopping works only once the accept loop runs; connections made before wait in the backlog.
    while (!server_.is_running()) {
        std::this_thread::yield();
    }
}

std::string HttpServer::base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> HttpServer::requests() const { return requests_.all(); }

bool HttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) const {
    return requests_.wait_for(count, deadline);
}

}  // namespace orvik::testing
