// Content types: the type of a body decided from its first bytes by the standard sniffing
// algorithm for resources of unknown type, and the type of a static file from its extension.
#pragma once

#include <string>
#include <string_view>

namespace corvale::http {

// Only this many leading bytes of a body are looked at.
inline constexpr std::size_t kSniffLength = 512;

// The content type of a body that begins with `data`: an HTML document gives
// "text/html; charset=utf-8", text without binary bytes "text/plain; charset=utf-8", anything
// unrecognised "application/octet-stream". Never empty.
std::string_view DetectContentType(std::string_view data);

// The content type of a file named `name`, from its extension (compared without regard to
// case), or an empty view for an extension not in the table of common web types.
std::string_view TypeByExtension(std::string_view name);

}  // namespace corvale::http
