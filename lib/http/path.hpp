// Path texts of requests: percent-decoding, cleaning ("." and ".." resolved, repeated slashes
// collapsed) and escaping for use in a Location header.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::http {

// The path cleaned lexically: repeated slashes collapse, "." elements go, ".." removes the
// element before it (and is dropped at the root of an absolute path), a trailing slash goes
// (except for "/"). An empty result is "."; an absolute path stays absolute.
std::string CleanPath(std::string_view p);

// `p` with its %XX escapes decoded, or nothing when an escape is malformed.
std::optional<std::string> PercentDecode(std::string_view p);

// `p` with every byte that may not stand raw in a URL path percent-encoded: controls, space,
// bytes from 0x80, and `"#%<>?[\]^`{|}`. Slashes stay. With `escape_colon`, ':' is encoded too,
// so a relative reference cannot be read as having a scheme.
std::string EscapePath(std::string_view p, bool escape_colon = false);

// `q` with controls, space, bytes from 0x80 and `"#<>\^`{|}` percent-encoded; the other bytes,
// '%' among them, stay (a raw query is already encoded).
std::string EscapeQuery(std::string_view q);

// The last element of the path ("/a/b/" gives "b", "/" gives "/", "" gives ".").
std::string BaseName(std::string_view p);

}  // namespace corvale::http
