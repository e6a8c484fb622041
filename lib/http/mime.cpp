/*
 * Decides content types in two independent ways: from the first bytes of a body and from the
 * extension of a file name. Sniffing goes through the HTML tags, the XML prolog, the table of byte
 * signatures and the MP4 check, and the first match wins. When none matches, a single binary byte
 * makes the body an octet stream, and otherwise it is plain text. Both lookups return views of
 * string literals, so a result stays valid after the input is gone.
 */
#include "lib/http/mime.hpp"

#include <array>
#include <cstdint>

namespace corvale::http {
namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";

bool IsWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Only a space or ">" ends a tag name, so "<br/>" and a tag followed by a line feed do not match.
bool IsTagTerminator(unsigned char c) { return c == ' ' || c == '>'; }

// Tab, line feed, form feed, carriage return and escape (0x1b) are left out because they occur in
// text. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Data starts (after leading white space) with `pattern`, letters compared without regard to
// case, and the pattern is followed by a byte that ends a tag name.
bool MatchesHtml(std::string_view data, std::string_view pattern) {
  std::size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  data.remove_prefix(i);
  // The extra byte is the one that must end the tag name: "<b" alone is too short, while "<b " is
  // enough.
  if (data.size() < pattern.size() + 1) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    char c = data[k];
    // Only the data is folded to upper case, so the patterns themselves must be written in upper
    // case.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != pattern[k]) return false;
  }
  return IsTagTerminator(static_cast<unsigned char>(data[pattern.size()]));
}

// Data matches `pattern` under `mask` (a zero mask byte accepts any byte there), after leading
// white space when `skip_ws`.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask,
                   bool skip_ws = false) {
  if (skip_ws) {
    std::size_t i = 0;
    while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
    data.remove_prefix(i);
  }
  // Keeps data[k] in range below; data shorter than the pattern never matches.
  if (data.size() < pattern.size()) return false;
  for (std::size_t k = 0; k < pattern.size(); ++k) {
    const auto m = static_cast<unsigned char>(mask.empty() ? 0xff : mask[k]);
    // The mask is applied to the data alone. Where it is zero the left side is zero, so the
    // pattern must hold a zero byte there too or the row could never match.
    if ((static_cast<unsigned char>(data[k]) & m) != static_cast<unsigned char>(pattern[k])) {
      return false;
    }
  }
  return true;
}

// The caller must make sure that four bytes exist from `at`. The step through unsigned char keeps
// bytes from 0x80 up from being sign-extended into the higher bits.
std::uint32_t BigEndian32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// The MP4 signature: an "ftyp" box whose major or one of whose compatible brands is "mp4".
bool IsMp4(std::string_view d) {
  // Twelve bytes hold the box length, "ftyp" and the major brand, the least that can be decided
  // on.
  if (d.size() < 12) return false;
  const std::uint32_t box = BigEndian32(d, 0);
  // The box must lie wholly within the data given, which keeps each brand read below in range.
  // DetectContentType passes at most 512 bytes, so a longer box is not recognised.
  if (box > d.size() || box % 4 != 0 || box < 12) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, but only the first three are compared, so "mp41" and "mp42" both
  // count. A box of 24 bytes is checked at offsets 8, 16 and 20.
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// One row of the signature table. A mask that is not empty must be as long as its pattern, because
// MatchesMasked indexes both with the same counter.
struct Signature {
  std::string_view pattern;
  std::string_view mask;  // empty: every byte must match exactly
  std::string_view type;
};

using namespace std::string_view_literals;

// Order does not matter for names that begin alike: "<B" cannot take "<BODY>", since the byte
// after the pattern must end the name.
constexpr std::array kHtmlPatterns{
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Rows are tried from the top. The sv suffix keeps the zero bytes inside a pattern, where a
// conversion from a plain char pointer would stop at the first one. Some literals are split after
// an escape because a hex escape takes in every hex digit that follows: "\x00asm" in one piece
// would read the "a" as part of the number.
const Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xfe\xff"sv, {}, "text/plain; charset=utf-16be"},
    {"\xff\xfe"sv, {}, "text/plain; charset=utf-16le"},
    {"\xef\xbb\xbf"sv, {}, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff\xff\xff"sv,
     "image/webp"},
    {"\x89PNG\x0d\x0a\x1a\x0a"sv, {}, "image/png"},
    {"\xff\xd8\xff"sv, {}, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xff\xff\xff\xff\x00\x00\x00\x00\xff\xff\xff\xff"sv,
     "audio/wave"},
    {"\x1a\x45\xdf\xa3"sv, {}, "video/webm"},
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xff\xff"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    {"\x1f\x8b\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1a\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1a\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00"
     "asm"sv,
     {},
     "application/wasm"},
};

// `ext` includes the dot and must be in lower case, because TypeByExtension lowers only the
// letters of the name it is given.
struct Extension {
  std::string_view ext;
  std::string_view type;
};

constexpr Extension kExtensions[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".eot", "application/vnd.ms-fontobject"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".ogg", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  // Cut once here, so that every check below, the scan for binary bytes included, keeps to the
  // same limit.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
  for (const auto pattern : kHtmlPatterns) {
    if (MatchesHtml(data, pattern)) return kHtml;
  }
  // Leading white space is skipped as for HTML, but the letters must match exactly: "<?XML" is not
  // taken here.
  if (MatchesMasked(data, "<?xml", {}, true)) return "text/xml; charset=utf-8";
  for (const auto& s : kSignatures) {
    if (MatchesMasked(data, s.pattern, s.mask)) return s.type;
  }
  if (IsMp4(data)) return "video/mp4";
  // An empty body has no byte to object to and ends up as plain text.
  for (const char c : data) {
    if (IsBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string_view TypeByExtension(std::string_view name) {
  // Directories are dropped before the dot is looked for; otherwise "dir.d/file" would give the
  // extension ".d/file".
  const auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The last dot counts, so "a.tar.gz" is looked up as ".gz". A name that ends in a dot gives ".",
  // which is in no row.
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view ext = name.substr(dot);
  for (const auto& e : kExtensions) {
    // Equal lengths are what make e.ext[i] valid in the loop below.
    if (e.ext.size() != ext.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == e.ext[i];
    }
    if (same) return e.type;
  }
  return {};
}

}  // namespace corvale::http
