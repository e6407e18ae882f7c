#include "models/otp.hpp"

#include <fmt/format.h>

#include <QByteArray>
#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <array>
#include <utility>

#include "log/log.hpp"

namespace orvik::desktop {

namespace {

constexpr std::string_view kTarget = "orvik_desktop::models::otp";
constexpr std::uint32_t kCodeModulus = 1'000'000;  // six digits

// The value of one Base32 character, or -1 when it is not in the alphabet.
int base32_value(char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= '2' && c <= '7') {
        return c - '2' + 26;
    }
    return -1;
}

}  // namespace

namespace totp {

TimePoint now() {
    return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

Result<std::vector<std::uint8_t>> decode_base32(std::string_view text) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() * 5 / 8);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const int value = base32_value(c);
        if (value < 0) {
            return fail("totp", "Invalid base32 secret");
        }
        buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xffU));
        }
        // Only the bits not yet written out are kept.
        buffer &= (1U << bits) - 1U;
    }
    return bytes;
}

Result<std::string> code_at(const std::vector<std::uint8_t>& key, TimePoint now) {
    const auto since_epoch = now.time_since_epoch();
    if (since_epoch < TimePoint::duration::zero()) {
        return fail("totp", "System time is before the Unix epoch");
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    auto counter = static_cast<std::uint64_t>(seconds / kStepSeconds);

    // The step counter as 8 bytes, most significant first.
    std::array<char, 8> message{};
    for (auto it = message.rbegin(); it != message.rend(); ++it) {
        *it = static_cast<char>(counter & 0xffU);
        counter >>= 8;
    }
    const QByteArray secret(reinterpret_cast<const char*>(key.data()),
                            static_cast<qsizetype>(key.size()));
    const QByteArray mac = QMessageAuthenticationCode::hash(
        QByteArray(message.data(), static_cast<qsizetype>(message.size())), secret,
        QCryptographicHash::Sha1);

    // Dynamic truncation (RFC 4226, 5.3).
    const auto byte = [&mac](qsizetype i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(mac[i]));
    };
    const qsizetype offset = static_cast<qsizetype>(byte(mac.size() - 1) & 0x0fU);
    const std::uint32_t binary = ((byte(offset) & 0x7fU) << 24) | (byte(offset + 1) << 16) |
                                 (byte(offset + 2) << 8) | byte(offset + 3);
    return fmt::format("{:06}", binary % kCodeModulus);
}

std::uint64_t seconds_into_step(TimePoint now) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto remainder = ((seconds % kStepSeconds) + kStepSeconds) % kStepSeconds;
    return static_cast<std::uint64_t>(remainder);
}

}  // namespace totp

namespace {

// The code of `secret_key` at `time`, or "Fehler" (logged).
QString code_text(const QString& secret_key, totp::TimePoint time) {
    const auto key = totp::decode_base32(secret_key.toStdString());
    const auto code = key ? totp::code_at(*key, time) : fail(key.error());
    if (!code) {
        log::error(kTarget, "Error generating totp: {}", code.error());
        return QStringLiteral("Fehler");
    }
    return QString::fromStdString(*code);
}

}  // namespace

Otp::Otp(QObject* parent) : Otp(&totp::now, parent) {}

Otp::Otp(Clock clock, QObject* parent) : QObject(parent), clock_(std::move(clock)) {}

void Otp::set_clock(Clock clock) {
    clock_ = std::move(clock);
}

QString Otp::generate(const QString& secret_key) const {
    return code_text(secret_key, clock_());
}

qint64 Otp::now() const {
    return clock_().time_since_epoch().count();
}

QString Otp::generateAt(const QString& secret_key, qint64 time) const {
    return code_text(secret_key, totp::TimePoint(std::chrono::milliseconds(time)));
}

quint64 Otp::timeStep() const {
    const std::uint64_t step = totp::seconds_into_step(clock_());
    log::info(kTarget, "Time step: {}", step);
    return step;
}

}  // namespace orvik::desktop
