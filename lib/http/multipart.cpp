/*
 * Splits a multipart form body held in memory into parts that own copies of their bytes. The
 * boundary comes from the Content-Type value through Params, which also reads each part's
 * Content-Disposition. ParseMultipart then walks from delimiter to delimiter, and at the top of
 * each round `pos` stands on the first dash of one. The first error ends the walk, and the parts
 * read so far are dropped with it.
 */
#include "lib/http/multipart.hpp"

#include "lib/http/headers.hpp"
#include "lib/http/request.hpp"

namespace corvale::http {
namespace {

// Takes off spaces and tabs only, not line ends. The result views the caller's text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameters after the first ";" of a header value ("form-data; name=\"a\"; filename=b"),
// names lower-cased, quoted values unquoted.
std::vector<std::pair<std::string, std::string>> Params(std::string_view value) {
  std::vector<std::pair<std::string, std::string>> out;
  auto semi = value.find(';');
  while (semi != std::string_view::npos) {
    value.remove_prefix(semi + 1);
    value = Trim(value);
    const auto eq = value.find('=');
    // A piece without "=" ends the reading; the parameters found before it are kept.
    if (eq == std::string_view::npos) break;
    std::string name(Trim(value.substr(0, eq)));
    for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    value.remove_prefix(eq + 1);
    value = Trim(value);
    std::string v;
    if (value.starts_with('"')) {
      // A backslash makes the next character literal, so "a \"b\".csv" keeps its inner quotes. The
      // search for the next ";" starts after the closing quote, so a semicolon inside quotes
      // splits nothing.
      std::size_t i = 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        v += value[i];
      }
      // Without a closing quote `i` equals the size, and i + 1 would take remove_prefix past the
      // end.
      value.remove_prefix(std::min(i + 1, value.size()));
      semi = value.find(';');
    } else {
      semi = value.find(';');
      v = std::string(Trim(value.substr(0, semi)));
    }
    out.emplace_back(std::move(name), std::move(v));
  }
  return out;
}

// The first parameter of that name wins. `name` must be in lower case, as Params lowers the names
// it returns.
std::optional<std::string> Param(std::string_view value, std::string_view name) {
  for (auto& [k, v] : Params(value)) {
    if (k == name) return v;
  }
  return std::nullopt;
}

base::Error Malformed(std::string_view why) {
  return base::Error("malformed multipart body: " + std::string(why));
}

}  // namespace

bool IsMultipart(const Request& request) {
  const std::string_view type = request.headers.Get("Content-Type");
  // Without a ";" find gives npos and substr keeps the whole value. A request without the header
  // yields an empty view and so false.
  return EqualFold(Trim(type.substr(0, type.find(';'))), "multipart/form-data");
}

std::expected<std::vector<FormPart>, base::Error> MultipartOf(const Request& request,
                                                              std::size_t max_memory) {
  return ParseMultipart(request.headers.Get("Content-Type"), request.body, max_memory);
}

std::expected<std::vector<FormPart>, base::Error> ParseMultipart(std::string_view content_type,
                                                                 std::string_view body,
                                                                 std::size_t max_memory) {
  if (!EqualFold(Trim(content_type.substr(0, content_type.find(';'))), "multipart/form-data")) {
    return std::unexpected(base::Error("the body is not multipart form data"));
  }
  const auto boundary = Param(content_type, "boundary");
  if (!boundary || boundary->empty() || boundary->size() > 200) {
    return std::unexpected(Malformed("no boundary"));
  }
  const std::string delimiter = "--" + *boundary;
  // The first delimiter starts the body or a line (what comes before it is a preamble).
  std::size_t pos = 0;
  if (!body.starts_with(delimiter)) {
    pos = body.find("\r\n" + delimiter);
    if (pos == std::string_view::npos) return std::unexpected(Malformed("no first boundary"));
    // Steps over the CR LF, so that `pos` is on the delimiter just as when the body starts with
    // it.
    pos += 2;
  }
  std::vector<FormPart> parts;
  std::size_t held = 0;
  // The CR LF before a delimiter belongs to the delimiter, not to the data: "tok\r\n" followed by
  // a delimiter gives "tok".
  const std::string next_delimiter = "\r\n" + delimiter;
  while (true) {
    pos += delimiter.size();
    // The delimiter was found just before `pos`, so `pos` is at most the body's size and substr
    // cannot throw. Whatever follows the closing delimiter is ignored.
    if (body.substr(pos, 2) == "--") return parts;  // the closing delimiter
    if (body.substr(pos, 2) != "\r\n") return std::unexpected(Malformed("bad boundary line"));
    pos += 2;
    const auto head_end = body.find("\r\n\r\n", pos);
    const auto data_end = body.find(next_delimiter, pos);
    if (data_end == std::string_view::npos) return std::unexpected(Malformed("cut short"));
    FormPart part;
    part.content_type = "text/plain";
    std::size_t data_start = 0;
    // An empty line found beyond `data_end` lies in a later part and must not be taken as the end
    // of this part's header.
    if (head_end != std::string_view::npos && head_end <= data_end) {
      std::string_view head = body.substr(pos, head_end - pos);
      data_start = head_end + 4;
      while (!head.empty()) {
        const auto eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return std::unexpected(Malformed("bad part header"));
        const std::string_view name = Trim(line.substr(0, colon));
        const std::string_view value = Trim(line.substr(colon + 1));
        if (EqualFold(name, "Content-Disposition")) {
          // A missing name becomes an empty string, while a missing file name stays unset, which
          // is how a plain field differs from a file with an empty name.
          part.name = Param(value, "name").value_or("");
          part.filename = Param(value, "filename");
        } else if (EqualFold(name, "Content-Type")) {
          part.content_type = std::string(value);
        }
      }
    } else if (body.substr(pos, 2) == "\r\n") {
      data_start = pos + 2;  // a part without header lines
    } else {
      return std::unexpected(Malformed("part without a header"));
    }
    // The second CR LF of the empty line can also be the one that opens the next delimiter. Then
    // `data_start` is `data_end` + 2, and the unsigned subtraction below would wrap around.
    if (data_start > data_end) return std::unexpected(Malformed("cut short"));
    // Only data bytes count, summed over all parts and checked before the copy is made. A total of
    // exactly `max_memory` is accepted.
    held += data_end - data_start;
    if (held > max_memory) {
      return std::unexpected(base::Error("multipart body larger than the limit"));
    }
    part.data = std::string(body.substr(data_start, data_end - data_start));
    parts.push_back(std::move(part));
    // Skips the CR LF found with the delimiter, which puts `pos` back on its first dash for the
    // next round.
    pos = data_end + 2;
  }
}

}  // namespace corvale::http
