#pragma once

// The strict JSON reader for the server's answers and the login callback body.
//
// A body is read as bytes, in one pass, straight into the value the caller asks for: a record, a
// list of records, a map, or a generic `Value`. Errors carry the message and the place where they
// were noticed, as "<message> at line L column C" (lines from 1, columns in bytes).
//
// Typical record reader:
//
//     Result<Owner> read_owner(json::Reader& reader) {
//         Owner owner;
//         auto read = reader.read_record("struct Owner", {json::field("id", owner.id),
//                                                         json::field("name", owner.name)});
//         if (!read) return fail(read.error());
//         return owner;
//     }
//
//     auto owners = json::read_json_body(body, [](json::Reader& r) {
//         return r.read_list(read_owner);
//     });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace orvik::json {

// Arrays and objects nested deeper than this are refused with "recursion limit exceeded", so a
// hostile body cannot exhaust the stack. The server's records nest five levels at most.
inline constexpr std::size_t max_depth = 128;

// The error kind of every reading error.
inline constexpr std::string_view error_kind = "json";

// A JSON number as written: an unsigned or a negative integer when it has neither fraction nor
// exponent and fits 64 bits, a double otherwise.
struct Number {
    enum class Kind { unsigned_integer, signed_integer, floating };

    Kind kind = Kind::unsigned_integer;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double floating_value = 0.0;

    bool operator==(const Number&) const = default;
};

// A generic JSON value. Object members keep their order, and repeated keys are all kept.
struct Value {
    enum class Kind { null, boolean, number, string, array, object };
    using Member = std::pair<std::string, Value>;

    Kind kind = Kind::null;
    bool boolean = false;
    Number number;
    // The decoded string, or the number exactly as written.
    std::string text;
    std::vector<Value> items;
    std::vector<Member> members;

    // The destructor is defined below the class, so that std::pair<std::string, Value> can be
    // instantiated while Value's implicit destructor is not yet defined (clang needs that); the
    // other special members are the implicit ones, spelled out because of it.
    Value() = default;
    Value(const Value&) = default;
    Value(Value&&) noexcept = default;
    Value& operator=(const Value&) = default;
    Value& operator=(Value&&) noexcept = default;
    ~Value();

    // The first member named `key`, or null when there is none (or this is not an object).
    [[nodiscard]] const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;
};

inline Value::~Value() = default;

class Reader;

// One member of a record: its JSON key and how its value is read into the record. An optional
// member may be absent from the object form; it must still have its element in the array form.
struct Field {
    std::string_view key;
    std::function<Result<void>(Reader&)> read;
    bool optional = false;
};

// Reads JSON values one after the other from a body, keeping its position between calls.
// After an error the position is meaningless and the reader should be dropped.
class Reader {
public:
    explicit Reader(std::string_view body) noexcept : body_(body) {}

    // Text: a JSON string only.
    Result<std::string> read_string();
    // Optional text: a JSON string, or null for none.
    Result<std::optional<std::string>> read_optional_string();
    // Integer: a JSON integer without fraction or exponent in the i64 range.
    Result<std::int64_t> read_i64();
    // Number: any JSON number, integers converted to the nearest double.
    Result<double> read_f64();
    // Boolean: true or false.
    Result<bool> read_bool();
    // Any JSON value, kept as it is.
    Result<Value> read_value();
    // Reads any JSON value to its end and drops it. Its strings are checked only for their escapes
    // and control characters.
    Result<void> skip_value();

    // A record named `name` (such as "struct Owner") from a JSON object with the members' keys in
    // any order (unknown keys skipped, a repeated key or a missing required one refused), or from
    // a JSON array with one element per member in the order of `fields`.
    Result<void> read_record(std::string_view name, std::initializer_list<Field> fields) {
        return read_record(name, std::span<const Field>(fields.begin(), fields.size()));
    }
    Result<void> read_record(std::string_view name, std::span<const Field> fields);

    // A JSON array, each element read with `read_element` (a callable taking Reader& and
    // returning Result<T>).
    template <class F>
    auto read_list(F&& read_element) -> Result<
        std::vector<typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type>>;

    // A JSON object with any keys, each value read with `read_entry`. Entries keep the order of
    // the body; a repeated key gives a repeated entry.
    template <class F>
    auto read_map(F&& read_entry) -> Result<std::vector<std::pair<
        std::string, typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type>>>;

    // Succeeds when only whitespace is left; otherwise "trailing characters".
    Result<void> finish();

private:
    std::optional<char> peek_whitespace();
    Error error_at(std::string_view message, std::size_t index) const;
    Error error(std::string_view message) const { return error_at(message, pos_); }
    Error peek_error(std::string_view message) const;
    Error invalid_type(std::string_view expected);

    Result<void> parse_ident(std::string_view rest);
    Result<Number> parse_number(bool positive);
    Result<void> scan_number(bool skipping);
    Result<void> parse_string(std::string& out);
    Result<void> parse_escape(std::string& out);
    Result<std::uint16_t> decode_hex_escape();
    Result<void> skip_string();
    Result<void> skip_escape();

    Result<void> enter(char open, std::string_view expected);
    Result<bool> has_next_element(bool& first);
    Result<void> end_array();
    Result<bool> has_next_key(bool& first);
    Result<std::string> read_key();
    Result<void> parse_colon();
    Result<void> end_object();

    std::string_view body_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
};

// Fields of the member types.
Field field(std::string_view key, std::string& out);
Field field(std::string_view key, std::optional<std::string>& out);
Field field(std::string_view key, std::int64_t& out);
Field field(std::string_view key, double& out);
Field field(std::string_view key, bool& out);

// A field read with `read` (a callable taking Reader& and returning Result<T>), such as a nested
// record's reader or a lambda around `Reader::read_list`.
template <class T, class F>
Field field(std::string_view key, T& out, F read) {
    return Field{key, [&out, read = std::move(read)](Reader& reader) -> Result<void> {
                     auto value = read(reader);
                     if (!value) {
                         return fail(std::move(value.error()));
                     }
                     out = std::move(*value);
                     return {};
                 }};
}

// Reads one whole body with `read` (a callable taking Reader& and returning Result<T>); only
// whitespace may follow the value.
template <class F>
auto read_json_body(std::string_view body, F&& read) -> std::invoke_result_t<F&, Reader&> {
    Reader reader(body);
    auto value = read(reader);
    if (!value) {
        return value;
    }
    if (auto end = reader.finish(); !end) {
        return fail(std::move(end.error()));
    }
    return value;
}

// Reads one whole body as a generic value.
Result<Value> read_json_body(std::string_view body);

template <class F>
auto Reader::read_list(F&& read_element) -> Result<
    std::vector<typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type>> {
    using T = typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type;
    if (auto open = enter('[', "a sequence"); !open) {
        return fail(std::move(open.error()));
    }
    std::vector<T> list;
    bool first = true;
    while (true) {
        auto more = has_next_element(first);
        if (!more) {
            return fail(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        auto element = read_element(*this);
        if (!element) {
            return fail(std::move(element.error()));
        }
        list.push_back(std::move(*element));
    }
    if (auto close = end_array(); !close) {
        return fail(std::move(close.error()));
    }
    return list;
}

template <class F>
auto Reader::read_map(F&& read_entry) -> Result<std::vector<std::pair<
    std::string, typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type>>> {
    using T = typename std::remove_cvref_t<std::invoke_result_t<F&, Reader&>>::value_type;
    if (auto open = enter('{', "a map"); !open) {
        return fail(std::move(open.error()));
    }
    std::vector<std::pair<std::string, T>> entries;
    bool first = true;
    while (true) {
        auto more = has_next_key(first);
        if (!more) {
            return fail(std::move(more.error()));
        }
        if (!*more) {
            break;
        }
        auto key = read_key();
        if (!key) {
            return fail(std::move(key.error()));
        }
        if (auto colon = parse_colon(); !colon) {
            return fail(std::move(colon.error()));
        }
        auto value = read_entry(*this);
        if (!value) {
            return fail(std::move(value.error()));
        }
        entries.emplace_back(std::move(*key), std::move(*value));
    }
    if (auto close = end_object(); !close) {
        return fail(std::move(close.error()));
    }
    return entries;
}

}  // namespace orvik::json
