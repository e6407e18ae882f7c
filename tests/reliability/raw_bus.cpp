/*
 * Builds little-endian D-Bus method calls byte by byte and sends one over a connection of its own.
 * `send_raw` takes the socket path from the address, connects, authenticates with SASL EXTERNAL,
 * then sends BEGIN, a Hello with serial 1 and the message with serial 2. It then reads whole
 * messages off the stream and parses just enough of each header to find the reply to serial 2.
 * `RawMessage::bytes` lays out the 16-byte fixed header, the header fields and padding, while
 * `BodyWriter` aligns body values as if the body started at offset 0, which matches the 8-byte
 * boundary the body is placed on.
 */
#include "reliability/raw_bus.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "core/unique_fd.hpp"

namespace orvik::reliability {
namespace {

// The reply to Hello carries reply serial 1 and is skipped. Only a reply to serial 2 ends the
// wait.
constexpr std::uint32_t kHelloSerial = 1;
constexpr std::uint32_t kCallSerial = 2;

// Header field codes of the D-Bus specification; only these are written or read here.
enum FieldCode : char {
    kPath = 1,
    kInterface = 2,
    kMember = 3,
    kErrorName = 4,
    kReplySerial = 5,
    kDestination = 6,
    kSignature = 8,
};

// Alignment is measured from the start of the string, which is the start of the message or body.
// For example, size 13 with boundary 8 gets 3 zero bytes, reaching 16.
void pad(std::string& bytes, std::size_t boundary) {
    while (bytes.size() % boundary != 0) {
        bytes.push_back('\0');
    }
}

// Least significant byte first, as the 'l' marker declares: 0x01020304 is written as 04 03 02 01.
void put_uint32(std::string& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xffU));
    }
}

// The inverse of put_uint32. The caller must already have the bytes at..at+3 in the buffer.
std::uint32_t get_uint32(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

// A header field holding a string-like value ('s', 'o' or 'g').
void put_field(std::string& bytes, char code, char type, const std::string& value) {
    // Each header field is a struct aligned to 8. It holds the code byte, then a variant whose
    // signature is a single type character: length 1, the type, and a nul.
    pad(bytes, 8);
    bytes.push_back(code);
    bytes.push_back(1);
    bytes.push_back(type);
    bytes.push_back('\0');
    // A signature value has a one-byte length and no alignment; a string or object path has a
    // uint32 length aligned to 4.
    if (type == 'g') {
        bytes.push_back(static_cast<char>(value.size()));
    } else {
        pad(bytes, 4);
        put_uint32(bytes, static_cast<std::uint32_t>(value.size()));
    }
    bytes += value;
    // The terminating nul is not counted in the length.
    bytes.push_back('\0');
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a closed peer return an error instead of raising SIGPIPE in the
        // process. Any return of 0 or less counts as failure.
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Reads what arrives within the time left; false on end of stream, error or deadline.
bool read_more(int fd, std::string& buffer, std::chrono::steady_clock::time_point until) {
    // The time left is recomputed on every call, so all reads of one exchange share the single
    // deadline set in `send_raw`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    pollfd waiting{fd, POLLIN, 0};
    // Both a timeout (0) and a poll error (-1) end the read.
    if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) {
        return false;
    }
    char chunk[4096];
    // One recv per call, of at most 4096 bytes; callers loop until the buffer holds what they
    // need.
    const auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
        return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// `type` is the message type byte, where 3 is an error. `reply_serial` stays empty without a
// REPLY_SERIAL field, and `error_name` stays empty without an ERROR_NAME field.
struct Incoming {
    int type = 0;
    std::optional<std::uint32_t> reply_serial;
    std::string error_name;
};

// Reads the header fields of the complete message at the start of `buffer`.
Incoming parse_header(const std::string& buffer, std::size_t fields_end) {
    Incoming message;
    message.type = buffer[1];
    // Header fields begin after the 12 fixed bytes and the 4-byte length of the field array.
    std::size_t at = 16;
    while (at < fields_end) {
        // Each field starts on an 8-byte boundary, so 21 rounds up to 24.
        at = (at + 7) / 8 * 8;
        if (at + 4 > fields_end) {
            break;
        }
        const char code = buffer[at];
        const std::size_t signature_length = static_cast<unsigned char>(buffer[at + 1]);
        const char type = buffer[at + 2];
        // This skips the code byte, the signature length byte, the signature and its nul. With a
        // one-character signature the total is 4 bytes.
        at += 2 + signature_length + 1;
        // Only single-type variants are understood. Anything else stops the parse and keeps what
        // was found so far.
        if (signature_length != 1) {
            break;
        }
        if (type == 'u') {
            at = (at + 3) / 4 * 4;
            if (code == kReplySerial) {
                message.reply_serial = get_uint32(buffer, at);
            }
            at += 4;
        } else if (type == 's' || type == 'o') {
            at = (at + 3) / 4 * 4;
            const auto length = get_uint32(buffer, at);
            if (code == kErrorName) {
                message.error_name = buffer.substr(at + 4, length);
            }
            at += 4 + length + 1;
        } else if (type == 'g') {
            // `at` points at the one-byte length. The length byte, the characters and the nul are
            // skipped.
            at += 1 + static_cast<unsigned char>(buffer[at]) + 1;
        } else {
            // Parsing stops here because the size of any other type is not known.
            break;
        }
    }
    return message;
}

}  // namespace

RawMessage::RawMessage(std::string path, std::string interface, std::string member,
                       std::string destination)
    : path_(std::move(path)),
      interface_(std::move(interface)),
      member_(std::move(member)),
      destination_(std::move(destination)) {}

RawMessage& RawMessage::body(std::string signature, std::string bytes) {
    signature_ = std::move(signature);
    body_ = std::move(bytes);
    return *this;
}

std::string RawMessage::bytes(std::uint32_t serial) const {
    std::string bytes;
    // The byte 'l' marks the message as little-endian.
    bytes.push_back('l');
    bytes.push_back(1);  // method call
    bytes.push_back(0);  // flags: a reply is expected
    bytes.push_back(1);  // protocol version
    put_uint32(bytes, static_cast<std::uint32_t>(body_.size()));
    put_uint32(bytes, serial);
    put_uint32(bytes, 0);  // length of the header fields, filled in below
    put_field(bytes, kPath, 'o', path_);
    if (!interface_.empty()) {
        put_field(bytes, kInterface, 's', interface_);
    }
    put_field(bytes, kMember, 's', member_);
    put_field(bytes, kDestination, 's', destination_);
    if (!signature_.empty()) {
        put_field(bytes, kSignature, 'g', signature_);
    }
    // The field array length covers everything after the 16 fixed bytes but not the padding added
    // below. For example, a path field for "/" alone is 4 + 4 + 1 + 1 = 10 bytes.
    const auto fields = static_cast<std::uint32_t>(bytes.size() - 16);
    // The length is patched into the placeholder at offset 12, low byte first.
    for (int i = 0; i < 4; ++i) {
        bytes[12 + static_cast<std::size_t>(i)] = static_cast<char>((fields >> (8 * i)) & 0xffU);
    }
    // The body must begin on an 8-byte boundary.
    pad(bytes, 8);
    return bytes + body_;
}

BodyWriter& BodyWriter::string(const std::string& text) {
    // Because the body starts 8-aligned in the message, padding relative to the body's own start
    // gives the same offsets the message needs.
    pad(bytes_, 4);
    put_uint32(bytes_, static_cast<std::uint32_t>(text.size()));
    bytes_ += text;
    bytes_.push_back('\0');
    return *this;
}

BodyWriter& BodyWriter::uint32(std::uint32_t value) {
    pad(bytes_, 4);
    put_uint32(bytes_, value);
    return *this;
}

BodyWriter& BodyWriter::align(std::size_t boundary) {
    pad(bytes_, boundary);
    return *this;
}

BodyWriter& BodyWriter::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

Outcome send_raw(const std::string& address, const RawMessage& message,
                 std::chrono::milliseconds deadline) {
    const std::string prefix = "unix:path=";
    if (!address.starts_with(prefix)) {
        return lost("(no unix socket path in the bus address)");
    }
    // The path runs up to the first comma, so later key=value pairs are dropped. Without a comma,
    // find returns npos and substr takes the rest: "unix:path=/tmp/bus,foo=1" gives "/tmp/bus".
    const std::string path = address.substr(prefix.size(), address.find(',') - prefix.size());
    // One deadline covers authentication, Hello and the wait for the reply.
    const auto until = std::chrono::steady_clock::now() + deadline;

    const orvik::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    // sun_path must hold the path plus its terminating nul.
    if (socket.get() < 0 || path.size() >= sizeof where.sun_path) {
        return lost("(no socket)");
    }
    std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&where), sizeof where) != 0) {
        return lost("(cannot connect to the bus)");
    }

    // SASL EXTERNAL with our uid, written as hexadecimal digits of its decimal form.
    std::string uid_hex;
    for (const char digit : std::to_string(::getuid())) {
        static constexpr char kHex[] = "0123456789abcdef";
        uid_hex.push_back(kHex[(static_cast<unsigned char>(digit) >> 4) & 0xfU]);
        uid_hex.push_back(kHex[static_cast<unsigned char>(digit) & 0xfU]);
    }
    std::string buffer;
    // The protocol requires a single nul byte before the first command. For uid 1000 the digits
    // "1000" are written as "31303030".
    if (!send_all(socket.get(), std::string(1, '\0') + "AUTH EXTERNAL " + uid_hex + "\r\n")) {
        return lost("(authentication)");
    }
    // The bus answers with a single line, such as "OK" followed by its guid.
    while (buffer.find("\r\n") == std::string::npos) {
        if (!read_more(socket.get(), buffer, until)) {
            return lost("(authentication)");
        }
    }
    if (!buffer.starts_with("OK ")) {
        return lost("(authentication refused)");
    }
    // The bus sends no messages before BEGIN, so only the authentication line is discarded here.
    buffer.clear();

    const RawMessage hello("/org/freedesktop/DBus", "org.freedesktop.DBus", "Hello",
                           "org.freedesktop.DBus");
    // Hello must be the first call on a bus connection, so it travels with BEGIN, ahead of the
    // message under test.
    if (!send_all(socket.get(), "BEGIN\r\n" + hello.bytes(kHelloSerial)) ||
        !send_all(socket.get(), message.bytes(kCallSerial))) {
        // The bus may close the connection while the message is still being written.
        return dropped("by the bus");
    }

    for (;;) {
        // One complete message at the start of the buffer, or read more.
        if (buffer.size() >= 16) {
            // The field length at offset 12 plus the 16 fixed bytes gives the end of the fields,
            // and the body length sits at offset 4. For example, a field length of 100 gives 116,
            // rounded up to 120, plus an 8-byte body for a total of 128.
            const std::size_t fields_end = 16 + get_uint32(buffer, 12);
            const std::size_t total = (fields_end + 7) / 8 * 8 + get_uint32(buffer, 4);
            if (buffer.size() >= total) {
                const Incoming incoming = parse_header(buffer, fields_end);
                buffer.erase(0, total);
                // Other messages, such as the reply to Hello or signals the bus sends, are dropped
                // from the buffer and skipped.
                if (incoming.reply_serial == kCallSerial) {
                    // Type 3 is an error. Any other reply to the call counts as served.
                    if (incoming.type == 3) {
                        return refused(incoming.error_name);
                    }
                    return served();
                }
                continue;
            }
        }
        // A read that fails after the deadline is lost; one that fails before it means the bus
        // closed the connection.
        if (!read_more(socket.get(), buffer, until)) {
            if (std::chrono::steady_clock::now() >= until) {
                return lost("(no answer)");
            }
            return dropped("by the bus");
        }
    }
}

}  // namespace orvik::reliability
