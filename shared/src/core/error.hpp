#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace orvik {

// An error carried as a value. `text()` is what a user or a D-Bus caller sees; `debug()` describes
// the error and, nested below it, the error that caused it.
//
// An error that wraps another one without a text of its own shows the text of its cause, so a
// wrapper can add context for the debug description without changing what the user reads.
class Error {
public:
    // A leaf error: `kind` names where it comes from (for example "http", "io", "dbus").
    Error(std::string kind, std::string text);
    // Wraps `cause`; the display text is the cause's display text.
    Error(std::string kind, Error cause);
    // Wraps `cause` with a display text of its own.
    Error(std::string kind, std::string text, Error cause);

    [[nodiscard]] const std::string& kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& text() const noexcept;
    [[nodiscard]] const Error* cause() const noexcept { return cause_.get(); }

    // Multi-line description: "kind: text", then each cause on its own line, indented one step
    // deeper than the error it caused.
    [[nodiscard]] std::string debug() const;
    // The same on one line: "kind: text (caused by kind: text)".
    [[nodiscard]] std::string debug_line() const;

private:
    std::string kind_;
    std::string text_;
    bool own_text_ = true;
    std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning an error from a function whose result is a Result<T>.
inline std::unexpected<Error> fail(std::string kind, std::string text) {
    return std::unexpected<Error>(Error(std::move(kind), std::move(text)));
}

inline std::unexpected<Error> fail(Error error) {
    return std::unexpected<Error>(std::move(error));
}

}  // namespace orvik

template <>
struct fmt::formatter<orvik::Error> : fmt::formatter<std::string_view> {
    auto format(const orvik::Error& error, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(error.text(), ctx);
    }
};
