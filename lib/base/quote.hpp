// Quoting of values inside messages: a text between double quotes with backslash escapes, a
// single character between single quotes, and the backquoted form used for lists of words.
// Non-printable characters and bytes that are not UTF-8 are escaped, so a message never carries
// raw control characters from its input.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvale::base {

// `s` between double quotes; `"`, `\` and non-printable characters escaped (\n, \t, \x00,
// \u00a0, ...), invalid UTF-8 bytes as \xNN.
std::string quote(std::string_view s);

// The code point `c` between single quotes, escaped like quote() does (with \' for a quote).
std::string quote_rune(char32_t c);

// `s` between backquotes when it can stand there unchanged (no backquote, no control character
// other than tab, valid UTF-8), otherwise quote(s).
std::string quote_backquoted(std::string_view s);

// The words as "[w1 w2 ...]", each word written by quote_backquoted().
std::string quote_backquoted_list(std::span<const std::string> words);

// Whether `c` is a printable code point (letters, marks, numbers, punctuation, symbols and the
// ASCII space).
bool is_printable(char32_t c);

// Decodes one UTF-8 sequence at the start of `s`. Returns the code point and its length; an
// invalid or truncated sequence gives U+FFFD with length 1, and an empty `s` length 0.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s);

// Appends the UTF-8 encoding of `c` to `out`.
void append_utf8(std::string& out, char32_t c);

}  // namespace corvale::base
