#include "core/error.hpp"

namespace orvik {

Error::Error(std::string kind, std::string text) : kind_(std::move(kind)), text_(std::move(text)) {}

Error::Error(std::string kind, Error cause)
    : kind_(std::move(kind)),
      own_text_(false),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

Error::Error(std::string kind, std::string text, Error cause)
    : kind_(std::move(kind)),
      text_(std::move(text)),
      cause_(std::make_shared<const Error>(std::move(cause))) {}

const std::string& Error::text() const noexcept {
    return own_text_ || !cause_ ? text_ : cause_->text();
}

std::string Error::debug() const {
    std::string out = fmt::format("{}: {}", kind_, text());
    std::string indent = "    ";
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += fmt::format("\n{}caused by {}: {}", indent, c->kind(), c->text());
        indent += "    ";
    }
    return out;
}

std::string Error::debug_line() const {
    std::string out = fmt::format("{}: {}", kind_, text());
    std::size_t depth = 0;
    for (const Error* c = cause(); c != nullptr; c = c->cause(), ++depth) {
        out += fmt::format(" (caused by {}: {}", c->kind(), c->text());
    }
    out.append(depth, ')');
    return out;
}

}  // namespace orvik
