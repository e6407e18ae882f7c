#pragma once

// Otp: the QML singleton that computes the current six-digit code of a two-factor secret
// (TOTP of RFC 6238: HMAC-SHA1, 30-second steps from the Unix epoch, six digits). It keeps no
// state but the clock it reads: the system clock, unless a test gives another one.

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace orvik::desktop {

namespace totp {

// Seconds per code.
inline constexpr std::int64_t kStepSeconds = 30;

// A moment on the system clock, to the millisecond (far enough to reach the RFC's test times).
using TimePoint = std::chrono::sys_time<std::chrono::milliseconds>;

// The system clock's current time.
TimePoint now();

// The secret bytes of a Base32 text (RFC 4648 alphabet): only "A" to "Z" and "2" to "7", no
// padding; each 8 characters give 5 bytes, a shorter last group as many whole bytes as its bits
// fill. Any other character fails with "Invalid base32 secret". An empty text gives no bytes.
Result<std::vector<std::uint8_t>> decode_base32(std::string_view text);

// The six-digit code of `key` for the 30-second step that holds `now` (RFC 6238 with HMAC-SHA1
// and RFC 4226 dynamic truncation), with leading zeros. A time before the Unix epoch fails with
// "System time is before the Unix epoch".
Result<std::string> code_at(const std::vector<std::uint8_t>& key, TimePoint now);

// Seconds already elapsed in the 30-second step that holds `now`, 0 to 29 (also before the
// epoch, where steps are counted backwards from it).
std::uint64_t seconds_into_step(TimePoint now);

}  // namespace totp

class Otp : public QObject {
    Q_OBJECT

public:
    using Clock = std::function<totp::TimePoint()>;

    // Reads the system clock.
    explicit Otp(QObject* parent = nullptr);
    // Reads `clock` instead of the system clock.
    explicit Otp(Clock clock, QObject* parent = nullptr);

    // The code of `secret_key` (Base32) at the current time, or "Fehler" (logged as an error)
    // when the secret is not valid Base32 or the clock reads a time before the epoch.
    Q_INVOKABLE QString generate(const QString& secret_key) const;
    // The current time in milliseconds since the epoch: one reading of the clock, from which a
    // code card makes both its code (generateAt) and its strip.
    Q_INVOKABLE qint64 now() const;
    // The code of `secret_key` at `time` (milliseconds since the epoch, as now() gives it), or
    // "Fehler" as generate gives it.
    Q_INVOKABLE QString generateAt(const QString& secret_key, qint64 time) const;
    // Seconds elapsed in the current 30-second step, 0 to 29; logged.
    Q_INVOKABLE quint64 timeStep() const;

    // Reads `clock` from now on (not for QML: lets a test move the time of the singleton).
    void set_clock(Clock clock);

private:
    Clock clock_;
};

}  // namespace orvik::desktop
