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

namespace {

// "kind: text" for an error with a text of its own, "kind" for one that only wraps its cause.
std::string describe(const Error& error, bool own_text) {
    return own_text ? fmt::format("{}: {}", error.kind(), error.text()) : error.kind();
}

}  // namespace

std::string Error::debug() const {
    std::string out = describe(*this, own_text_ || !cause_);
    std::string indent = "    ";
    for (const Error* c = cause(); c != nullptr; c = c->cause()) {
        out += fmt::format("\n{}caused by {}", indent, describe(*c, c->own_text_ || !c->cause_));
        indent += "    ";
    }
    return out;
}

std::string Error::debug_line() const {
    std::string out = describe(*this, own_text_ || !cause_);
    std::size_t depth = 0;
    for (const Error* c = cause(); c != nullptr; c = c->cause(), ++depth) {
        out += fmt::format(" (caused by {}", describe(*c, c->own_text_ || !c->cause_));
    }
    out.append(depth, ')');
    return out;
}

}  // namespace orvik
