/*
 * Turns five record types into JSON, as a nlohmann tree or as text, from one list of fields for
 * each type. to_json and AppendJson pick a writer, Fields feeds it names and values, and the
 * writer's Field overloads choose the form of each value. A field reaches the output only by being
 * listed in Fields, so a new one goes in once for both forms, and a password hash must stay off
 * the lists. Both forms write times through AppendRfc3339.
 */
#include "store/json.hpp"

#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

namespace corvale::store {

namespace {

// The fields of each record, written once for both forms (a JSON text, or nlohmann's tree)
// through a writer with Field(name, value) for each kind of value.
template <typename W>
void Fields(W& w, const Account& r) {
  w.Field("id", r.id);
  w.Field("created", r.created);
  w.Field("modified", r.modified);
  w.Field("username", r.username);
  w.Field("super", r.super);
  w.Field("active", r.active);
}

template <typename W>
void Fields(W& w, const Alias& r) {
  w.Field("id", r.id);
  w.Field("created", r.created);
  w.Field("modified", r.modified);
  w.Field("domain_id", r.domain_id);
  w.Field("goto", r.go_to);
  w.Field("active", r.active);
}

template <typename W>
void Fields(W& w, const Domain& r) {
  w.Field("id", r.id);
  w.Field("created", r.created);
  w.Field("modified", r.modified);
  w.Field("domain", r.domain);
  w.Field("description", r.description);
  w.Field("max_aliases", r.max_aliases);
  w.Field("max_mailboxes", r.max_mailboxes);
  w.Field("max_quota", r.max_quota);
  w.Field("quota", r.quota);
  w.Field("transport", r.transport);
  w.Field("backup_mx", r.backup_mx);
  w.Field("active", r.active);
}

template <typename W>
void Fields(W& w, const Logentry& r) {
  w.Field("id", r.id);
  w.Field("timestamp", r.timestamp);
  w.Field("action", r.action);
  w.Field("data", r.data);
  w.Field("account_id", r.account_id);
  w.Field("domain_id", r.domain_id);
}

template <typename W>
void Fields(W& w, const Mailbox& r) {
  w.Field("id", r.id);
  w.Field("active", r.active);
  w.Field("created", r.created);
  w.Field("modified", r.modified);
  w.Field("domain_id", r.domain_id);
  w.Field("username", r.username);
  w.Field("name", r.name);
  w.Field("quota", r.quota);
  w.Field("local_part", r.local_part);
  w.Field("homedir", r.homedir);
  w.Field("maildir", r.maildir);
  w.Field("uid", r.uid);
  w.Field("gid", r.gid);
}

class TreeWriter {
 public:
  explicit TreeWriter(nlohmann::json& j) : j_(j) { j_ = nlohmann::json::object(); }
  void Field(const char* name, Time t) { j_[name] = Rfc3339(t); }
  // Not a template, so it wins over the one for optionals below, which would pass the time to
  // nlohmann as it is instead of as RFC 3339 text.
  void Field(const char* name, const std::optional<Time>& t) {
    j_[name] = t ? nlohmann::json(Rfc3339(*t)) : nlohmann::json(nullptr);
  }
  template <typename T>
  void Field(const char* name, const std::optional<T>& v) {
    j_[name] = v ? nlohmann::json(*v) : nlohmann::json(nullptr);
  }
  template <typename T>
  void Field(const char* name, const T& v) {
    j_[name] = v;
  }

 private:
  nlohmann::json& j_;
};

class TextWriter {
 public:
  explicit TextWriter(std::string& out) : out_(out) { out_ += '{'; }
  // The closing brace comes when the writer is destroyed, so `out` holds a whole object only once
  // ToText returns.
  ~TextWriter() { out_ += '}'; }
  void Field(const char* name, Time t) {
    Name(name);
    out_ += '"';
    AppendRfc3339(out_, t);
    out_ += '"';
  }
  void Field(const char* name, const std::string& s) {
    Name(name);
    AppendJsonString(out_, s);
  }
  // A `const char*` value would land here, not in the string overload, since C++ prefers the
  // pointer's built-in conversion to bool over constructing a std::string.
  void Field(const char* name, bool b) {
    Name(name);
    out_ += b ? "true" : "false";
  }
  void Field(const char* name, std::int64_t v) {
    Name(name);
    // The longest value, -9223372036854775808, takes 20 characters, so to_chars has room and
    // cannot fail.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  // Without this overload a 32-bit value would be ambiguous between bool and std::int64_t.
  void Field(const char* name, std::int32_t v) { Field(name, static_cast<std::int64_t>(v)); }
  template <typename T>
  void Field(const char* name, const std::optional<T>& v) {
    if (v) return Field(name, *v);
    Name(name);
    out_ += "null";
  }

 private:
  void Name(const char* name) {
    // Keys are written without escaping, so they must be plain literals like those in Fields.
    // `first_` keeps the comma off the first one: `"id":`, then `,"created":`.
    const char* at = first_ ? "\"" : ",\"";
    out_.append(at);
    first_ = false;
    out_.append(name);
    out_.append("\":", 2);
  }
  std::string& out_;
  bool first_ = true;
};

template <typename R>
void ToTree(nlohmann::json& j, const R& r) {
  TreeWriter w(j);
  Fields(w, r);
}

template <typename R>
void ToText(std::string& out, const R& r) {
  TextWriter w(out);
  Fields(w, r);
}

}  // namespace

std::string Rfc3339(Time t) {
  std::string out;
  AppendRfc3339(out, t);
  return out;
}

void AppendRfc3339(std::string& out, Time t) {
  // The civil date and time of day from the chrono library's calendar, without the locale and
  // time zone machinery a formatter would bring.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  // Both steps round down, not toward zero, which matters before 1970: half a second before the
  // epoch becomes second -1, then day -1 and 86399 s, so 1969-12-31T23:59:59Z.
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  const int year = static_cast<int>(ymd.year());
  const bool four = year >= 0 && year <= 9999;
  // The buffer has room for four year digits. Year 12026 is written ahead of it as "12026-", and
  // the final append then skips the buffer's first 5 characters.
  if (!four) {
    out += std::to_string(year);
    out += '-';
  }
  // "YYYY-MM-DDTHH:MM:SSZ", written into a buffer and appended at once.
  char buf[20] = {'0', '0', '0', '0', '-', '0', '0', '-', '0', '0',
                  'T', '0', '0', ':', '0', '0', ':', '0', '0', 'Z'};
  const auto two = [&buf](int at, unsigned v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  if (four) {
    two(0, static_cast<unsigned>(year / 100));
    two(2, static_cast<unsigned>(year % 100));
  }
  two(5, static_cast<unsigned>(ymd.month()));
  two(8, static_cast<unsigned>(ymd.day()));
  two(11, static_cast<unsigned>(hms.hours().count()));
  two(14, static_cast<unsigned>(hms.minutes().count()));
  two(17, static_cast<unsigned>(hms.seconds().count()));
  out.append(four ? buf : buf + 5, four ? sizeof buf : sizeof buf - 5);
}

void AppendJsonString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need nothing go in at once.
    std::size_t plain = i;
    while (plain < s.size()) {
      // Unsigned, because where char is signed the bytes from 0x80 up are negative and would pass
      // for control characters.
      const auto p = static_cast<unsigned char>(s[plain]);
      if (p < 0x20 || p >= 0x80 || p == '"' || p == '\\') break;
      ++plain;
    }
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      if (i == s.size()) break;
    }
    // What stopped the run: a quote, a backslash, a control character or a non-ASCII byte.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      ++i;
      continue;
    }
    // A whole UTF-8 sequence is kept; a byte that starts none becomes U+FFFD.
    std::size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // `n` is the length the lead byte claims, 0 for a continuation byte. The size is checked
    // before the following bytes are read, so a sequence cut off at the end of `s` fails here.
    bool ok = n > 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k)
      ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok) {
      // The mask drops the length bits, 0x1F remaining for two bytes. For 0xC3 0xA9 that leaves 3,
      // and 3 * 64 + 0x29 is 0xE9.
      char32_t cp = c & (0x7F >> n);
      for (std::size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
      // The right bit pattern is not enough: 0xC0 0xAF would decode to 0x2F, which has a one-byte
      // form. Surrogates and values above 0x10FFFF are refused too.
      ok = !((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
             cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF));
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      // Only one byte is passed over, so the rest is looked at again: 0xE2 0x82 before an A gives
      // two U+FFFD, then the A.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out += '"';
}

void to_json(nlohmann::json& j, const Account& r) { ToTree(j, r); }
void to_json(nlohmann::json& j, const Alias& r) { ToTree(j, r); }
void to_json(nlohmann::json& j, const Domain& r) { ToTree(j, r); }
void to_json(nlohmann::json& j, const Logentry& r) { ToTree(j, r); }
void to_json(nlohmann::json& j, const Mailbox& r) { ToTree(j, r); }

// These add to `out` without clearing it or writing separators; the brackets and commas of a list
// are the caller's.
void AppendJson(std::string& out, const Account& r) { ToText(out, r); }
void AppendJson(std::string& out, const Alias& r) { ToText(out, r); }
void AppendJson(std::string& out, const Domain& r) { ToText(out, r); }
void AppendJson(std::string& out, const Logentry& r) { ToText(out, r); }
void AppendJson(std::string& out, const Mailbox& r) { ToText(out, r); }

}  // namespace corvale::store
