/*
 * Builds raw HTTP/1.1 request text, plays it over a loopback TCP connection and turns whatever
 * came back into one Outcome per response. request_text and chunked_request_text only build
 * strings. run_exchange sends an Exchange's bytes either all at once or one byte per `pace`, may
 * half-close, and then reads until the server closes or the deadline passes. It hands the
 * collected reply to statuses, which walks back-to-back responses by their Content-Length. Each
 * status becomes served (2xx) or refused; an empty reply becomes dropped or lost, by how the
 * exchange ended.
 */
#include "reliability/http_exchange.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "core/unique_fd.hpp"

namespace orvik::reliability {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and clamps at 0, so the result can go straight to poll as a
// timeout: 1.9 ms left gives 1, and a time already past gives 0, which does not block.
int milliseconds_until(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Lower-cases ASCII A–Z only, for case-insensitive field matching; other bytes, non-ASCII
// included, stay as they are.
std::string lower(std::string text) {
    for (auto& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// The statuses of the complete answers at the start of `raw`.
std::vector<int> statuses(const std::string& raw, bool head) {
    // Each pass of the loop takes one response starting at `at`. It needs "HTTP/", the end of the
    // head, and a space before that end, and it stops at the first bytes that are not such a
    // response.
    std::vector<int> found;
    std::size_t at = 0;
    while (raw.compare(at, 5, "HTTP/") == 0) {
        const auto head_end = raw.find("\r\n\r\n", at);
        const auto space = raw.find(' ', at);
        if (head_end == std::string::npos || space == std::string::npos || space > head_end) {
            break;
        }
        // The three characters after the first space are read as the status; atoi yields 0 if they
        // are not digits.
        found.push_back(std::atoi(raw.substr(space + 1, 3).c_str()));
        std::size_t length = 0;
        // Searching for "\r\ncontent-length:" in the lower-cased head matches only a field that
        // starts a line, in any case, and never a name such as "x-content-length".
        const std::string head_text = lower(raw.substr(at, head_end - at));
        if (const auto field = head_text.find("\r\ncontent-length:");
            field != std::string::npos && !head) {
            // 17 is the length of "\r\ncontent-length:", and strtoul skips the blanks after the
            // colon. For a HEAD the length stays 0, so no body is skipped.
            length = std::strtoul(head_text.c_str() + field + 17, nullptr, 10);
        }
        // Skips the blank line (4 bytes) and the body: a head ending at 100 with Content-Length 5
        // puts the next response at 109. The status is already recorded even if the body runs past
        // the received bytes. The break matters because string::compare throws when `at` is beyond
        // size().
        at = head_end + 4 + length;
        if (at > raw.size()) {
            break;
        }
    }
    return found;
}

}  // namespace

// Header lines are written verbatim and in order, duplicates and odd bytes included.
// Content-Length is added whenever there is a body or the method is not GET, HEAD or OPTIONS, so
// an empty POST sends "Content-Length: 0". Connection: close lets the server's close end the read
// loop in run_exchange.
std::string request_text(const std::string& method, const std::string& path, const Headers& headers,
                         const std::string& body) {
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    if (!body.empty() || (method != "GET" && method != "HEAD" && method != "OPTIONS")) {
        text += fmt::format("Content-Length: {}\r\n", body.size());
    }
    return text + "Connection: close\r\n\r\n" + body;
}

// Splits the body into pieces of `chunk` bytes, with each size in lower-case hex. A 10-byte body
// with chunk 4 gives sizes 4, 4 and 2, then the final "0" chunk; an empty body gives only
// "0\r\n\r\n".
std::string chunked_request_text(const Headers& headers, const std::string& body,
                                 std::size_t chunk) {
    std::string text = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n";
    for (const auto& [name, value] : headers) {
        text += name + ": " + value + "\r\n";
    }
    text += "Connection: close\r\n\r\n";
    for (std::size_t at = 0; at < body.size(); at += chunk) {
        const auto piece = body.substr(at, chunk);
        text += fmt::format("{:x}\r\n", piece.size()) + piece + "\r\n";
    }
    return text + "0\r\n\r\n";
}

std::vector<Outcome> run_exchange(int port, const Exchange& exchange,
                                  std::chrono::milliseconds deadline) {
    // The deadline starts before the connect, so it covers sending as well as reading.
    const auto until = Clock::now() + deadline;
    const orvik::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (socket.get() < 0 ||
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno comes from whichever of socket() or connect() failed; only ECONNREFUSED gets its
        // own text.
        return {lost(errno == ECONNREFUSED ? "(connection refused)" : "(cannot connect)")};
    }

    std::string raw;
    bool closed = false;
    // Takes what has arrived, waiting up to `wait_ms`; false once the server has closed.
    const auto receive = [&](int wait_ms) {
        pollfd waiting{socket.get(), POLLIN, 0};
        // A poll timeout or error counts as "still open, nothing new".
        if (::poll(&waiting, 1, wait_ms) <= 0) {
            return true;
        }
        char buffer[8192];
        const auto n = ::recv(socket.get(), buffer, sizeof buffer, 0);
        // recv returns 0 on an orderly close; an error is treated as a close too.
        if (n <= 0) {
            closed = true;
            return false;
        }
        raw.append(buffer, static_cast<std::size_t>(n));
        return true;
    };

    bool gave_up = false;
    // A positive pace selects the slow mode; `hold` then bounds it.
    if (exchange.pace.count() > 0) {
        const auto stop_at = Clock::now() + exchange.hold;
        for (std::size_t i = 0; i < exchange.bytes.size(); ++i) {
            // `hold` is checked before each byte. Once it has passed, the exchange gives up: no
            // half-close and no further reading follow.
            if (Clock::now() >= stop_at) {
                gave_up = true;
                break;
            }
            // MSG_NOSIGNAL turns a send on a connection the server closed into an error return
            // instead of a SIGPIPE.
            if (::send(socket.get(), exchange.bytes.data() + i, 1, MSG_NOSIGNAL) <= 0) {
                break;
            }
            // The pause between two bytes doubles as the wait for an early answer.
            if (!receive(static_cast<int>(exchange.pace.count()))) {
                break;
            }
        }
    } else {
        // send may write fewer bytes than asked, so the loop resumes from `sent`.
        for (std::size_t sent = 0; sent < exchange.bytes.size();) {
            const auto n = ::send(socket.get(), exchange.bytes.data() + sent,
                                  exchange.bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                break;  // the server may answer (413) and close before it has read everything
            }
            sent += static_cast<std::size_t>(n);
        }
    }
    // A half-close lets the server see the end of input for bodies shorter than announced.
    if (exchange.half_close && !gave_up) {
        ::shutdown(socket.get(), SHUT_WR);
    }
    // Reads in slices of at most one second until the server closes, the deadline passes, or the
    // exchange gave up.
    while (!gave_up && !closed && Clock::now() < until) {
        receive(std::min(milliseconds_until(until), 1000));
    }

    std::vector<Outcome> outcomes;
    // `exchange.head` stops the parser from skipping a body that a HEAD answer never carries.
    for (const int status : statuses(raw, exchange.head)) {
        const auto text = std::to_string(status);
        outcomes.push_back(status >= 200 && status < 300 ? served(text) : refused(text));
    }
    // The order matters only when no response arrived: giving up comes first, then the server's
    // close, and otherwise the deadline.
    if (outcomes.empty()) {
        if (gave_up) {
            outcomes.push_back(dropped("held open"));
        } else if (closed) {
            outcomes.push_back(dropped("without an answer"));
        } else {
            outcomes.push_back(lost("(no answer by the deadline)"));
        }
    }
    return outcomes;
}

}  // namespace orvik::reliability
