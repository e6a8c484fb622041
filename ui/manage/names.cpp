/*
 * Turns names from outside into the one form that is stored and compared, or refuses them with a
 * reason. The checks work on bytes: UTF-8 is validated before text goes to libunistring or
 * libidn2, and ASCII is folded by hand, without regard to the locale. An address is split at its
 * last "@", and its halves pass through the local part and domain rules. Both libraries hand back
 * buffers from malloc, which are released here with free.
 */
#include "ui/manage/names.hpp"

#include <fmt/format.h>
#include <idn2.h>
#include <unicase.h>
#include <uninorm.h>

#include <cstdlib>
#include <memory>

#include "lib/base/quote.hpp"

namespace corvale::ui::manage {
namespace {

using base::quote;

// Touches only ASCII capitals, so bytes of a multi-byte character pass through unchanged: 'Q'
// gives 81 - 65 + 97 = 113, 'q'.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Capitals are not accepted, so the text must have been through Lower first.
bool IsLdh(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

base::Error Bad(std::string_view why) { return base::Error(std::string(why)); }

}  // namespace

std::string FoldUsername(std::string_view username) {
  // The text must be valid before it goes to the library. Invalid text comes back as it is, and
  // refusing it is left to the caller.
  if (!ValidUtf8(username)) return std::string(username);
  std::size_t length = 0;
  // With no buffer passed in, libunistring allocates the result. It is not NUL-terminated, so the
  // copy below relies on `length`.
  uint8_t* folded = u8_tolower(reinterpret_cast<const uint8_t*>(username.data()), username.size(),
                               nullptr, UNINORM_NFC, nullptr, &length);
  if (folded == nullptr) return std::string(username);
  std::string out(reinterpret_cast<const char*>(folded), length);
  std::free(folded);
  return out;
}

bool HasControl(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 characters take two bytes in UTF-8, 0xC2 and then 0x80 to 0x9F: C2 85 is U+0085 and is
    // caught, while C2 A0, a no-break space, passes. The bounds test keeps a 0xC2 at the very end
    // from reading past the text.
    if (c == 0xC2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return true;
    }
  }
  return false;
}

std::expected<void, base::Error> CheckText(std::string_view field, std::string_view v) {
  // The limit counts bytes, not characters: 128 letters "ä" make 256 bytes and are refused.
  if (v.size() > 255 || !ValidUtf8(v)) {
    return std::unexpected(
        base::Error(fmt::format("field {} must be UTF-8 text of at most 255 bytes", quote(field))));
  }
  if (HasControl(v)) {
    return std::unexpected(base::Error(fmt::format(
        "field {} must not hold control characters (such as TAB, CR, LF or NUL)", quote(field))));
  }
  return {};
}

// Decodes one character at a time. The lead byte gives the number `n` of continuation bytes and
// the top bits, and each continuation byte adds six more: E2 82 AC starts with 2, becomes 0x82 and
// ends as 0x20AC, the euro sign. Empty text is valid.
bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    char32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + n` is the index of the character's last byte, so a sequence cut off by the end of the
    // text is refused before it is read.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Well-formed bits can still be invalid. C0 80 decodes to 0, which fits in one byte and so is
    // overlong; ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, beyond the last
    // code point.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::expected<std::string, base::Error> NormalizeDomain(std::string_view name) {
  // Only one dot is dropped: "a.com.." keeps a dot at its end and is refused below for an empty
  // label, and "." alone becomes empty.
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty()) return std::unexpected(Bad("a domain name cannot be empty"));
  // A rough bound on the input before any conversion. The exact limit is applied further down to
  // the ASCII form, whose length can differ from that of the UTF-8 input.
  if (name.size() > 1024) return std::unexpected(Bad("the domain name is longer than 253 octets"));
  if (!ValidUtf8(name)) return std::unexpected(Bad("the domain name is not UTF-8 text"));
  std::string ascii;
  bool plain = true;
  for (const char c : name) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    for (const char c : name) ascii += Lower(c);
  } else {
    // Non-ASCII: the name as IDNA2008 (with the usual mapping, so "Bücher" and "bücher" agree)
    // gives its A-label form.
    const std::string input(name);
    char* out = nullptr;
    const int rc = idn2_to_ascii_8z(input.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
    // Takes ownership before the result code is looked at, so the buffer is freed on the error
    // return as well.
    std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
    if (rc != IDN2_OK || out == nullptr) {
      return std::unexpected(base::Error(
          std::string("the domain name is not a valid international name: ") + idn2_strerror(rc)));
    }
    for (const char* p = out; *p != '\0'; ++p) ascii += Lower(*p);
  }
  if (ascii.size() > 253) return std::unexpected(Bad("the domain name is longer than 253 octets"));
  std::size_t labels = 0;
  std::size_t start = 0;
  // Walks the labels from dot to dot; the last one has no dot after it and ends the loop. For
  // "mail.example.net", `start` goes 0, 5, 13 and `labels` ends at 3.
  while (true) {
    const auto dot = ascii.find('.', start);
    const std::string_view label = std::string_view(ascii).substr(
        start, dot == std::string::npos ? std::string::npos : dot - start);
    // Has to come before the hyphen test, since front() and back() need a label that is not empty.
    if (label.empty()) return std::unexpected(Bad("the domain name has an empty label"));
    if (label.size() > 63) return std::unexpected(Bad("a label is longer than 63 octets"));
    for (const char c : label) {
      if (!IsLdh(c)) {
        return std::unexpected(Bad("a label may hold only letters, digits and hyphens"));
      }
    }
    if (label.front() == '-' || label.back() == '-') {
      return std::unexpected(Bad("a label cannot begin or end with a hyphen"));
    }
    ++labels;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (labels < 2) return std::unexpected(Bad("a domain name needs at least two labels"));
  return ascii;
}

std::string UnicodeDomain(std::string_view stored) {
  // An A-label can begin the name or follow a dot. The match is on lower case, as in the form
  // NormalizeDomain returns, and a name without one skips the conversion.
  if (!stored.starts_with("xn--") && stored.find(".xn--") == std::string_view::npos) return {};
  const std::string input(stored);
  char* out = nullptr;
  const int rc = idn2_to_unicode_8z8z(input.c_str(), &out, 0);
  std::unique_ptr<char, decltype(&std::free)> owned(out, &std::free);
  if (rc != IDN2_OK || out == nullptr) return {};
  // The string is built from the buffer before `owned` frees it.
  return out;
}

std::expected<std::string, base::Error> NormalizeLocalPart(std::string_view local_part) {
  if (local_part.empty()) return std::unexpected(Bad("a local part cannot be empty"));
  if (local_part.size() > 64)
    return std::unexpected(Bad("the local part is longer than 64 octets"));
  // The dot-atom's characters but "/": a local part names a directory in the default maildir
  // ("DOMAIN/LOCALPART/"), where a slash would reach into another one.
  static constexpr std::string_view kAtext = "!#$%&'*+-=?^_`{|}~";
  std::string out;
  // Starting as if a dot had come before lets one test refuse both a leading dot and two in a row.
  // A trailing dot needs the check after the loop.
  char previous = '.';
  for (const char c : local_part) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (c == '.') {
      if (previous == '.')
        return std::unexpected(Bad("dots in a local part stand alone and inside it"));
    } else if (!alnum && kAtext.find(c) == std::string_view::npos) {
      return std::unexpected(
          Bad("a local part may hold only letters, digits, dots and !#$%&'*+-=?^_`{|}~"));
    }
    out += Lower(c);
    previous = c;
  }
  if (out.back() == '.')
    return std::unexpected(Bad("dots in a local part stand alone and inside it"));
  return out;
}

std::expected<std::string, base::Error> CheckTransport(std::string_view transport) {
  if (transport.empty() || transport.size() > 255) {
    return std::unexpected(Bad("a transport has 1 to 255 characters"));
  }
  for (const char c : transport) {
    const auto u = static_cast<unsigned char>(c);
    // The two bounds take out space, control characters, DEL and all bytes beyond ASCII; the
    // quotes and the backslash are printable and have to be named. What passes is returned
    // unchanged, with its case kept.
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '`') {
      return std::unexpected(
          Bad("a transport may not hold white space, quotes, backslashes or control characters"));
    }
  }
  return std::string(transport);
}

std::optional<std::string> StoredAddress(std::string_view address) {
  const auto at = address.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  auto local = NormalizeLocalPart(address.substr(0, at));
  auto domain = NormalizeDomain(address.substr(at + 1));
  if (!local || !domain) return std::nullopt;
  return *local + "@" + *domain;
}

}  // namespace corvale::ui::manage
