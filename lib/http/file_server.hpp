// The file server: answers GET and HEAD for the files of a directory, with index.html for
// directories, redirects to the canonical form of a path, byte ranges and conditional requests.
// Directory contents are never listed. Paths are cleaned before use, so no request reaches
// anything outside the directory (symbolic links inside it are followed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/context.hpp"

namespace corvale::http {

// The handler of the route `prefix` + "*filepath": records 404 first; when the cleaned
// "filepath" cannot be opened under `root`, the answer is that 404 with an empty body;
// otherwise the request goes to ServeFile with `prefix` (which ends in "/") taken off the path.
Handler ServeDir(std::string root, std::string prefix);

// Serves `url_path` (beginning with "/") from the directory `root`:
// - a path ending in "/index.html" is redirected (301) to "./";
// - a directory named without a trailing slash is redirected to its last element and "/", a
//   file named with one to "../" and its last element;
// - a directory is answered with its index.html when it has one, else with the empty listing
//   "<pre>\n</pre>\n" as "text/html; charset=utf-8" under the recorded status;
// - a file is answered with its content (see ServeContent).
// A path that cannot be opened gets 404 "404 page not found" (403 for no permission).
void ServeFile(Context& c, std::string_view root, std::string_view url_path);

// Answers with `size` bytes of the open `file`, named `name` (for the type by extension):
// Last-Modified from `mtime`, the conditional headers (If-Match, If-Unmodified-Since,
// If-None-Match, If-Modified-Since, If-Range) with 304 and 412, single and multiple byte
// ranges with 206 and 416, the content type by extension or sniffed, and no body for HEAD.
// Ranges are joined where they overlap or touch (see MergeRanges); when the parts of a
// multipart answer would weigh more than the file, the whole file is sent with 200. The body is
// sent from the file itself when the answer goes out.
void ServeContent(Context& c, std::string_view name, std::time_t mtime, std::uint64_t size,
                  const std::shared_ptr<const OpenFile>& file);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeResult { kOk, kInvalid, kNoOverlap };

// The most ranges one Range header may ask for; a header with more is ignored.
constexpr std::size_t kMaxRanges = 100;

// Reads a Range header value for a body of `size` bytes into `out`: the ranges that start inside
// the body, each cut to its end, in the order asked and not merged. An empty value, a unit other
// than "bytes" or more than kMaxRanges ranges (counting those outside the body) give kOk with no
// ranges: the header is ignored. kNoOverlap when no range starts inside the body; kInvalid for
// a malformed range.
RangeResult ParseRange(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out);

// Sorts `ranges` by start and joins those that overlap or touch, so that no byte is sent twice
// and the parts of an answer follow the order of the file.
void MergeRanges(std::vector<ByteRange>& ranges);

}  // namespace corvale::http
