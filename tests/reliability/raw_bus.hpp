#pragma once

// Messages that a D-Bus library refuses to build (strings that are not UTF-8, names that break
// the syntax, bodies that do not match their signature), written byte by byte onto a connection
// of their own, to see what the bus and the daemon make of them.

#include <chrono>
#include <cstdint>
#include <string>

#include "reliability/tally.hpp"

namespace orvik::reliability {

// A little-endian D-Bus message put together from its parts, valid or not.
class RawMessage {
public:
    // A method call; an empty `interface` leaves the header field out.
    RawMessage(std::string path, std::string interface, std::string member,
               std::string destination);

    // The SIGNATURE header field as written; the body is taken as it is.
    RawMessage& body(std::string signature, std::string bytes);

    // The message's bytes with `serial`.
    [[nodiscard]] std::string bytes(std::uint32_t serial) const;

private:
    std::string path_;
    std::string interface_;
    std::string member_;
    std::string destination_;
    std::string signature_;
    std::string body_;
};

// Body bytes, aligned as in a message body that starts at offset 0.
class BodyWriter {
public:
    BodyWriter& string(const std::string& text);  // written as it is, valid or not
    BodyWriter& uint32(std::uint32_t value);
    BodyWriter& align(std::size_t boundary);
    BodyWriter& raw(const std::string& bytes);
    [[nodiscard]] const std::string& bytes() const noexcept { return bytes_; }

private:
    std::string bytes_;
};

// Connects to the unix socket of `address` ("unix:path=..."), authenticates, says Hello, sends
// `message` and waits up to `deadline` for its reply: served or refused by name, dropped when the
// bus closes the connection first, lost when nothing comes.
Outcome send_raw(const std::string& address, const RawMessage& message,
                 std::chrono::milliseconds deadline);

}  // namespace orvik::reliability
