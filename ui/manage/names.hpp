// The names of the mail data as corvale takes them in: domain names (folded to lower case, a
// Unicode name stored as its IDNA A-label), the local part of an address, and Postfix transports,
// each checked so that nothing stored can break a map look-up.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::ui::manage {

// Whether `s` is valid UTF-8 (no overlong forms, no surrogates).
bool ValidUtf8(std::string_view s);

// Whether `s` holds a control character: one of C0 (NUL to U+001F, with TAB, CR and LF), DEL,
// or, written in UTF-8, one of C1 (U+0080 to U+009F).
bool HasControl(std::string_view s);

// The rules of a free text field (a name, a description): UTF-8 of at most 255 bytes without
// control characters, which would break the line of a file, a header or a log that shows it.
// Fails naming the field: "field \"name\" must be UTF-8 text of at most 255 bytes", "field
// \"name\" must not hold control characters (such as TAB, CR, LF or NUL)".
std::expected<void, base::Error> CheckText(std::string_view field, std::string_view v);

// The stored form of a domain name: lower case; a name with letters beyond ASCII becomes its
// IDNA A-label ("bücher.example" gives "xn--bcher-kva.example"); at least two labels, each of 1
// to 63 octets of letters, digits and inner hyphens, at most 253 octets in all; a trailing dot
// is dropped. Fails with a message saying what is wrong ("a label is longer than 63 octets").
std::expected<std::string, base::Error> NormalizeDomain(std::string_view name);

// How a person reads a stored domain name: the Unicode form of a name with A-labels
// ("xn--bcher-kva.example" gives "bücher.example"); empty when it has none or they do not decode.
std::string UnicodeDomain(std::string_view stored);

// The stored form of a local part: lower case, the dot-atom form of an address's local part
// (atoms of letters, digits and !#$%&'*+-=?^_`{|}~ joined by single dots; no "/", which would
// reach into another directory of the maildir), at most 64 octets.
std::expected<std::string, base::Error> NormalizeLocalPart(std::string_view local_part);

// The stored form of an administrator's username: lower case (Unicode's, in composed form, so
// "ÄNN", "änn" and "a\u0308nn" are one name). Text that is not UTF-8 comes back unchanged.
std::string FoldUsername(std::string_view username);

// An address as it comes in, in its stored form: the local part as NormalizeLocalPart makes it
// and the domain as NormalizeDomain ("Local@Bücher.example" gives
// "local@xn--bcher-kva.example"); nullopt for anything that is not such an address.
std::optional<std::string> StoredAddress(std::string_view address);

// Whether `transport` is a Postfix transport that a map look-up can return whole: 1 to 255
// octets of printable ASCII without white space, quotes, backslashes or control characters
// ("virtual", "lmtp:unix:private/dovecot-lmtp", "smtp:[mx.example.net]:25").
std::expected<std::string, base::Error> CheckTransport(std::string_view transport);

}  // namespace corvale::ui::manage
