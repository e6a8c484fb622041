/*
 * Answers a request for a path with the file or directory it names, in stages that can each end
 * the request. The handler from ServeDir opens the file first, then passes it to ServeFrom, which
 * redirects to the canonical path, swaps a directory for its index page and hands a regular file
 * to ServeContent. That weighs the conditional headers, then the ranges, and sends the body last.
 * The stages share the response headers of the Context's writer: an ETag or Content-Type set there
 * beforehand is read here, so both must be in place before ServeContent runs.
 */
#include "lib/http/file_server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <system_error>

#include "lib/http/file_cache.hpp"
#include "lib/http/http_date.hpp"
#include "lib/http/mime.hpp"
#include "lib/http/path.hpp"

namespace corvale::http {
namespace {

// An opened file with what fstat said of it, or the errno of the failure.
struct Opened {
  // Shared with the thread's cache, so the descriptor stays open for this answer even if the cache
  // drops its entry meanwhile.
  std::shared_ptr<const OpenFile> file;
  struct stat st {};
  // Has a meaning only when `file` is null. A default Opened has no file and error 0, and
  // ServeFile passes one to say that nothing was opened yet.
  int error = 0;

  bool ok() const { return file != nullptr; }
};

// Opens the cleaned `name` under `root`.
Opened OpenUnder(std::string_view root, std::string_view name) {
  Opened out;
  // The system call takes a C string and would stop at the NUL: "a.txt\0.png" would open "a.txt".
  // Such a name is treated as not existing.
  if (name.find('\0') != std::string_view::npos || root.find('\0') != std::string_view::npos) {
    out.error = ENOENT;
    return out;
  }
  // An empty root means the working directory. Trailing slashes are then cut, so "/srv//" and "/a"
  // join as "/srv/a"; the cache looks files up by this text.
  std::string full(root.empty() ? "." : root);
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  full += CleanPath("/" + std::string(name));
  OpenFileCache::Found found = OpenFileCache::ForThisThread().Open(full);
  out.file = std::move(found.file);
  out.st = found.st;
  out.error = found.error;
  return out;
}

// Drops a Content-Length set for another body and replaces the type, but leaves other headers
// alone, which is how the Content-Range of a 416 gets through. The headers must be complete before
// the status and text are written.
void HttpError(Context& c, int code, std::string_view text) {
  ResponseWriter& w = c.writer();
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(code);
  w.Write(std::string(text) + "\n");
}

// A path through a plain file, an overlong name or a symlink loop counts as not found, like a
// missing file. Errors outside these two groups, such as running out of descriptors, become 500.
void ErrorForErrno(Context& c, int err) {
  if (err == ENOENT || err == ENOTDIR || err == ENAMETOOLONG || err == ELOOP) {
    HttpError(c, 404, "404 page not found");
  } else if (err == EACCES || err == EPERM) {
    HttpError(c, 403, "403 Forbidden");
  } else {
    HttpError(c, 500, "500 Internal Server Error");
  }
}

// A redirect relative to the request's own path, keeping the query.
void LocalRedirect(Context& c, std::string target) {
  const std::string& q = c.request().raw_query;
  if (!q.empty()) target += "?" + EscapeQuery(q);
  // The client resolves the relative target against its own URL, so no route prefix is needed
  // here: "docs/" asked from "/files/docs" leads to "/files/docs/".
  c.writer().header().Set("Location", target);
  c.writer().WriteHeader(301);
}

// The outcome of one conditional header. kNone means the header is absent or cannot be applied, so
// the next check decides; kFalse means the condition failed.
enum class Cond { kNone, kTrue, kFalse };

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The entity tag at the start of `s` ("xyz" or W/"xyz") and the rest after it; an empty tag when
// `s` does not start with one.
std::pair<std::string_view, std::string_view> ScanETag(std::string_view s) {
  s = TrimSpace(s);
  std::size_t start = 0;
  if (s.starts_with("W/")) start = 2;
  // Two quotes are the least a tag can have. The subtraction cannot wrap, since `start` is 2 only
  // when "W/" was found.
  if (s.size() - start < 2 || s[start] != '"') return {{}, {}};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The tag keeps its quotes and "W/" for the match functions to compare: W/"a", "b" gives W/"a"
    // and the rest begins at the comma.
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {{}, {}};
  }
  return {{}, {}};
}

// A weak tag begins with W, so the test for a leading quote rejects it. Checking one side is
// enough once both are equal.
bool StrongMatch(std::string_view a, std::string_view b) {
  return a == b && !a.empty() && a.front() == '"';
}

// Two empty tags would match here, so CheckIfNoneMatch tests for a missing ETag first.
bool WeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks an entity-tag list; `on_star` is the answer for "*", `on_match` for a tag that
// `match` accepts, and the opposite of `on_match` when none does.
template <typename Match>
Cond CheckTagList(std::string_view list, Cond on_star, Cond on_match, Match match) {
  const Cond on_none = on_match == Cond::kTrue ? Cond::kFalse : Cond::kTrue;
  while (true) {
    list = TrimSpace(list);
    if (list.empty()) break;
    // Commas are skipped one at a time, so empty list elements do no harm.
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return on_star;
    const auto [tag, rest] = ScanETag(list);
    // A malformed tag ends the walk. Tags before it have been tested already, those after it are
    // not looked at.
    if (tag.empty()) break;
    if (match(tag)) return on_match;
    list = rest;
  }
  return on_none;
}

bool IsGetOrHead(const Request& r) { return r.method == "GET" || r.method == "HEAD"; }

// Without an ETag on the response, "*" still holds but a listed tag cannot match, which leads to
// 412.
Cond CheckIfMatch(const Context& c) {
  const std::string_view im = c.request().headers.Get("If-Match");
  if (im.empty()) return Cond::kNone;
  const std::string_view etag = c.writer().header().Get("ETag");
  return CheckTagList(im, Cond::kTrue, Cond::kTrue,
                      [&](std::string_view t) { return StrongMatch(t, etag); });
}

Cond CheckIfUnmodifiedSince(const Context& c, std::time_t mtime) {
  const std::string_view ius = c.request().headers.Get("If-Unmodified-Since");
  // A time of zero or less counts as unknown, so the header is ignored, as it is when its date
  // cannot be parsed.
  if (ius.empty() || mtime <= 0) return Cond::kNone;
  const auto t = ParseHttpDate(ius);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kTrue : Cond::kFalse;
}

// The sense is reversed from If-Match: a matching tag, or "*", makes the condition fail, because
// the client already has this state.
Cond CheckIfNoneMatch(const Context& c) {
  const std::string_view inm = c.request().headers.Get("If-None-Match");
  if (inm.empty()) return Cond::kNone;
  const std::string_view etag = c.writer().header().Get("ETag");
  return CheckTagList(inm, Cond::kFalse, Cond::kFalse,
                      [&](std::string_view t) { return !etag.empty() && WeakMatch(t, etag); });
}

// Also used by ServeFrom for directory listings. Equal times count as unmodified, so sending back
// our own Last-Modified gives kFalse.
Cond CheckIfModifiedSince(const Context& c, std::time_t mtime) {
  if (!IsGetOrHead(c.request())) return Cond::kNone;
  const std::string_view ims = c.request().headers.Get("If-Modified-Since");
  if (ims.empty() || mtime <= 0) return Cond::kNone;
  const auto t = ParseHttpDate(ims);
  if (!t) return Cond::kNone;
  return mtime <= *t ? Cond::kFalse : Cond::kTrue;
}

// Stricter than the other date checks: the date must equal `mtime`, and a weak tag, unknown time
// or unreadable date gives kFalse. The client is joining pieces of one version, and in doubt it
// gets the whole file.
Cond CheckIfRange(const Context& c, std::time_t mtime) {
  if (!IsGetOrHead(c.request())) return Cond::kNone;
  const std::string_view ir = TrimSpace(c.request().headers.Get("If-Range"));
  if (ir.empty()) return Cond::kNone;
  if (const auto [tag, rest] = ScanETag(ir); !tag.empty()) {
    return StrongMatch(tag, c.writer().header().Get("ETag")) ? Cond::kTrue : Cond::kFalse;
  }
  if (mtime <= 0) return Cond::kFalse;
  const auto t = ParseHttpDate(ir);
  return t && *t == mtime ? Cond::kTrue : Cond::kFalse;
}

void WriteNotModified(Context& c) {
  Headers& h = c.writer().header();
  h.Del("Content-Type");
  h.Del("Content-Length");
  h.Del("Content-Encoding");
  // The entity tag is enough to identify the version, so the date is left out beside it.
  if (h.Has("ETag")) h.Del("Last-Modified");
  c.writer().WriteHeader(304);
  c.writer().WriteHeaderNow();
}

// The precondition checks in their order of precedence. Returns true when the answer has been
// given; `range` is cleared when If-Range says the ranges no longer apply.
bool CheckPreconditions(Context& c, std::time_t mtime, std::string& range) {
  Cond ch = CheckIfMatch(c);
  // The date is consulted only when If-Match gave no verdict; a matching tag outranks an older
  // date.
  if (ch == Cond::kNone) ch = CheckIfUnmodifiedSince(c, mtime);
  if (ch == Cond::kFalse) {
    c.writer().WriteHeader(412);
    c.writer().WriteHeaderNow();
    return true;
  }
  switch (CheckIfNoneMatch(c)) {
    case Cond::kFalse:
      if (IsGetOrHead(c.request())) {
        WriteNotModified(c);
      } else {
        c.writer().WriteHeader(412);
        c.writer().WriteHeaderNow();
      }
      return true;
    // If-Modified-Since counts only without If-None-Match. When tags were sent and none matched,
    // the file has changed for the client, whatever the date says.
    case Cond::kNone:
      if (CheckIfModifiedSince(c, mtime) == Cond::kFalse) {
        WriteNotModified(c);
        return true;
      }
      break;
    case Cond::kTrue:
      break;
  }
  // Filled in only now, so an answer given above leaves `range` as it came.
  range = std::string(c.request().headers.Get("Range"));
  if (!range.empty() && CheckIfRange(c, mtime) == Cond::kFalse) range.clear();
  return false;
}

void SetLastModified(Context& c, std::time_t mtime) {
  if (mtime > 0) c.writer().header().Set("Last-Modified", FormatHttpDate(mtime));
}

// Signs, spaces and an empty string are refused. `out` may hold a partial value after a failure.
bool ParseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  out = 0;
  for (const char ch : s) {
    if (ch < '0' || ch > '9') return false;
    const auto d = static_cast<std::uint64_t>(ch - '0');
    // Tests before multiplying, so nothing wraps: with 1844674407370955161 read so far, a final 5
    // gives exactly the maximum and a 6 is refused.
    if (out > (UINT64_MAX - d) / 10) return false;
    out = out * 10 + d;
  }
  return true;
}

// Two hex digits from each of 30 draws make 60 characters, long enough that the boundary is very
// unlikely to occur in the file.
std::string RandomBoundary() {
  std::random_device rd;
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 30; ++i) {
    const unsigned v = rd();
    out += kHex[v & 15];
    out += kHex[(v >> 4) & 15];
  }
  return out;
}

// The last position is inclusive: start 0 and length 500 of 1234 bytes give "bytes 0-499/1234". A
// zero length would be one byte off or wrap; ParseRange yields none.
std::string ContentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

}  // namespace

// After kInvalid, `out` may still hold the ranges read before the bad one, so use it only with
// kOk.
RangeResult ParseRange(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  out.clear();
  value = TrimSpace(value);
  if (value.empty()) return RangeResult::kOk;
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) {
    // A unit we do not serve: the header is ignored.
    return value.find('=') == std::string_view::npos ? RangeResult::kInvalid : RangeResult::kOk;
  }
  value.remove_prefix(kUnit.size());
  bool no_overlap = false;
  std::size_t asked = 0;
  while (true) {
    const auto comma = value.find(',');
    const std::string_view one_range = TrimSpace(value.substr(0, comma));
    if (!one_range.empty()) {
      // So many ranges cost more to answer than they can save: the header is ignored and the
      // whole file is sent.
      if (++asked > kMaxRanges) {
        // Ranges accepted so far are in `out` already and must go, or a part of the file would be
        // sent.
        out.clear();
        return RangeResult::kOk;
      }
      const auto dash = one_range.find('-');
      if (dash == std::string_view::npos) return RangeResult::kInvalid;
      const std::string_view first = TrimSpace(one_range.substr(0, dash));
      const std::string_view last = TrimSpace(one_range.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        // "-N": the last N bytes.
        std::uint64_t n = 0;
        if (!ParseUint(last, n)) return RangeResult::kInvalid;
        // "-0" asks for nothing and an empty file has no last bytes, so neither can be met, though
        // both are well formed.
        if (n == 0 || size == 0) {
          no_overlap = true;
        } else {
          // Asking for more than there is gives the whole file: "-500" of 200 bytes becomes start
          // 0, length 200.
          if (n > size) n = size;
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        std::uint64_t start = 0;
        if (!ParseUint(first, start)) return RangeResult::kInvalid;
        std::uint64_t end = 0;
        const bool open_end = last.empty();
        if (!open_end && (!ParseUint(last, end) || end < start)) return RangeResult::kInvalid;
        // Also catches every start in an empty file, so `size - 1` below cannot wrap.
        if (start >= size) {
          no_overlap = true;
        } else {
          // For 1000 bytes, "900-" and "900-5000" both end at 999 and give length 100. The cut
          // also keeps the length from overflowing on a huge end.
          if (open_end || end >= size) end = size - 1;
          r.start = start;
          r.length = end - start + 1;
          out.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // One range that can be met is enough: "0-9,5000-" on 1000 bytes is kOk with the first alone.
  if (no_overlap && out.empty()) return RangeResult::kNoOverlap;
  return RangeResult::kOk;
}

void MergeRanges(std::vector<ByteRange>& ranges) {
  if (ranges.size() < 2) return;
  std::sort(ranges.begin(), ranges.end(),
            [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  // Index of the last joined range. It stays below `i`, so writing results in place never
  // overwrites a range not yet read.
  std::size_t last = 0;
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    ByteRange& joined = ranges[last];
    const ByteRange& next = ranges[i];
    const std::uint64_t end = joined.start + joined.length;
    if (next.start <= end) {
      // The larger end wins because `next` may lie wholly inside: 0-99 followed by 10-19 must stay
      // 0-99. With `<=` above, ranges that merely touch, such as 0-9 and 10-19, join too.
      joined.length = std::max(end, next.start + next.length) - joined.start;
    } else {
      ranges[++last] = next;
    }
  }
  ranges.resize(last + 1);
}

void ServeContent(Context& c, std::string_view name, std::time_t mtime, std::uint64_t size,
                  const std::shared_ptr<const OpenFile>& file) {
  ResponseWriter& w = c.writer();
  // Set before the preconditions so that an answer given there can carry it.
  SetLastModified(c, mtime);
  std::string range_header;
  if (CheckPreconditions(c, mtime, range_header)) return;

  std::string ctype(w.header().Get("Content-Type"));
  // A type set by the caller is kept, even an empty one, and the file is then not read for
  // sniffing.
  if (!w.header().Has("Content-Type")) {
    ctype = std::string(TypeByExtension(name));
    if (ctype.empty()) {
      std::string head(kSniffLength, '\0');
      // Reads at a given offset without moving the descriptor's position, which other users of the
      // cached file share. A failed read counts as empty content.
      const ssize_t n = ::pread(file->fd(), head.data(), head.size(), 0);
      head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ctype = std::string(DetectContentType(head));
    }
    w.header().Set("Content-Type", ctype);
  }

  std::vector<ByteRange> ranges;
  switch (ParseRange(range_header, size, ranges)) {
    case RangeResult::kOk:
      break;
    case RangeResult::kNoOverlap:
      if (size == 0) {
        // Clients that always ask for a range get the empty file, not an error.
        ranges.clear();
        break;
      }
      // Tells the client the real size. It has to be set before HttpError, which writes the
      // answer.
      w.header().Set("Content-Range", fmt::format("bytes */{}", size));
      HttpError(c, 416, "invalid range: failed to overlap");
      return;
    case RangeResult::kInvalid:
      HttpError(c, 416, "invalid range");
      return;
  }
  // Each byte is sent once, in the order of the file.
  MergeRanges(ranges);

  int code = 200;
  std::uint64_t send_size = size;
  std::string boundary;
  std::vector<std::string> part_heads;
  if (ranges.size() == 1) {
    code = 206;
    send_size = ranges[0].length;
    w.header().Set("Content-Range", ContentRange(ranges[0], size));
  } else if (ranges.size() > 1) {
    // The part heads are built in full before anything is sent, because Content-Length needs their
    // exact sizes.
    boundary = RandomBoundary();
    std::uint64_t multipart_size = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a delimiter ends the previous part's bytes, so the first one has
      // none.
      std::string head = i == 0 ? "--" : "\r\n--";
      head += boundary + "\r\nContent-Range: " + ContentRange(ranges[i], size) + "\r\n";
      if (!ctype.empty()) head += "Content-Type: " + ctype + "\r\n";
      head += "\r\n";
      multipart_size += head.size() + ranges[i].length;
      part_heads.push_back(std::move(head));
    }
    multipart_size += boundary.size() + 8;  // "\r\n--" boundary "--\r\n"
    if (multipart_size > size) {
      // The parts with their heads would be more than the whole file: send the file.
      ranges.clear();
    } else {
      code = 206;
      send_size = multipart_size;
      // Replaces the file's own type, which now stands in each part's head.
      w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    }
  }
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  w.WriteHeaderNow();
  // HEAD leaves only here, so it gets the same status and headers as GET, length included.
  if (c.request().IsHead()) return;

  if (ranges.size() > 1) {
    // The writes must follow exactly what was counted into `multipart_size`, or the length
    // announced would be wrong.
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      w.Write(part_heads[i]);
      w.SendFile(file, ranges[i].start, ranges[i].length);
    }
    w.Write("\r\n--" + boundary + "--\r\n");
  } else {
    w.SendFile(file, ranges.empty() ? 0 : ranges[0].start, send_size);
  }
}

namespace {

// ServeFile, with `opened` the file under the cleaned name `opened_name` when the caller has
// opened it already.
void ServeFrom(Context& c, std::string_view root, std::string_view url_path,
               std::string_view opened_name, Opened opened) {
  constexpr std::string_view kIndex = "/index.html";
  // Decided from the path alone, before this function opens anything: "/docs/index.html" goes to
  // "/docs/".
  if (url_path.ends_with(kIndex)) {
    LocalRedirect(c, "./");
    return;
  }
  const std::string name = CleanPath(url_path);
  // The route parameter and the stripped path can clean to different names; the file opened
  // earlier is used only when they agree, else the path is opened here.
  Opened f = opened.ok() && name == opened_name ? std::move(opened) : OpenUnder(root, name);
  if (!f.ok()) {
    ErrorForErrno(c, f.error);
    return;
  }
  bool is_dir = S_ISDIR(f.st.st_mode);
  // With the slash, relative links in the index page resolve inside the directory rather than
  // beside it.
  if (is_dir && !url_path.ends_with('/')) {
    LocalRedirect(c, EscapePath(BaseName(url_path), true) + "/");
    return;
  }
  if (!is_dir && url_path.ends_with('/')) {
    // For "/a.txt/" the target "../a.txt" resolves to "/a.txt".
    LocalRedirect(c, "../" + EscapePath(BaseName(url_path), true));
    return;
  }
  std::string file_name = BaseName(name);
  if (is_dir) {
    std::string index = name;
    // The root itself is "/" and would otherwise give "//index.html".
    if (index.ends_with('/')) index.pop_back();
    index += kIndex;
    Opened index_file = OpenUnder(root, index);
    // If the index cannot be opened for whatever reason, `f` stays the directory and the empty
    // listing follows.
    if (index_file.ok()) {
      f = std::move(index_file);
      is_dir = S_ISDIR(f.st.st_mode);
      file_name = "index.html";
    }
  }
  if (is_dir) {
    if (CheckIfModifiedSince(c, f.st.st_mtim.tv_sec) == Cond::kFalse) {
      WriteNotModified(c);
      return;
    }
    SetLastModified(c, f.st.st_mtim.tv_sec);
    // The listing stays empty: what a directory holds is not shown.
    c.writer().header().Set("Content-Type", "text/html; charset=utf-8");
    // No status is set here, so the one recorded earlier stands; through ServeDir that is 404.
    c.writer().Write("<pre>\n</pre>\n");
    return;
  }
  // FIFOs, sockets and devices have no fixed content to measure or send, so they are answered as
  // missing.
  if (!S_ISREG(f.st.st_mode)) {
    HttpError(c, 404, "404 page not found");
    return;
  }
  ServeContent(c, file_name, f.st.st_mtim.tv_sec, static_cast<std::uint64_t>(f.st.st_size), f.file);
}

}  // namespace

void ServeFile(Context& c, std::string_view root, std::string_view url_path) {
  ServeFrom(c, root, url_path, {}, Opened{});
}

Handler ServeDir(std::string root, std::string prefix) {
  // The handler owns its copies of both strings, since it runs long after ServeDir has returned.
  return Handler{"http.ServeDir", [root = std::move(root), prefix = std::move(prefix)](Context& c) {
                   c.Status(404);
                   const std::string_view file = c.Param("filepath");
                   Opened opened = OpenUnder(root, file);
                   // Covers permission errors too, so ErrorForErrno's 403 is not reached for them
                   // at this point.
                   if (!opened.ok()) {
                     // Nothing is written: the answer is the recorded 404 with an empty body.
                     return;
                   }
                   std::string_view path = c.request().path;
                   // With prefix "/files/", "/files/a/b.txt" becomes "a/b.txt" and gets its
                   // leading slash back below.
                   if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
                   std::string url_path(path);
                   if (!url_path.starts_with('/')) url_path.insert(url_path.begin(), '/');
                   // The file the check opened serves the answer when the names agree.
                   ServeFrom(c, root, url_path, CleanPath("/" + std::string(file)),
                             std::move(opened));
                 }};
}

}  // namespace corvale::http
