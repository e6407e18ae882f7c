#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::http {

// The label named by the "charset" parameter of a Content-Type header value, exactly as the header
// spells it (without the quotes of a quoted-string), or "utf-8" when the value is missing, is not
// plain visible ASCII (bytes 0x20..0x7E plus horizontal tab), does not parse as a media type
// (type "/" subtype, both non-empty HTTP tokens, then ";"-separated parameters name=value where
// value is a token or a quoted-string), has no charset parameter (name compared
// case-insensitively), or names a label that the WHATWG Encoding Standard does not know.
std::string charset_from_content_type(std::optional<std::string_view> content_type);

// Decodes `bytes` with the WHATWG Encoding Standard's "decode" algorithm for the encoding that
// `label` names (labels matched case-insensitively after trimming ASCII whitespace; an unknown
// label means UTF-8). A leading byte-order mark (EF BB BF -> UTF-8, FF FE -> UTF-16LE,
// FE FF -> UTF-16BE) overrides the encoding and is dropped; malformed sequences become U+FFFD
// (one per maximal subpart for UTF-8). Returns UTF-8.
//
// UTF-8, UTF-16LE/BE, windows-1252, x-user-defined and "replacement" are decoded here; every other
// encoding goes through glibc's iconv, where an invalid or incomplete sequence yields U+FFFD and
// decoding resumes one byte later.
std::string decode_to_utf8(std::string_view bytes, std::string_view label);

}  // namespace orvik::http
