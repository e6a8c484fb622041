/*
 * Reads the mail settings through a lookup function and checks each value's form before it is
 * kept. Loading starts from the defaults of the settings type, replaces those that the lookup
 * supplies, and stops at the first bad value with an error that names the setting. The small
 * checks for paths, host names and numbers serve that loading; two further functions judge a
 * text's characters and whether a local part collides with the address delimiters.
 */
#include "ui/manage/mail_settings.hpp"

#include <fmt/format.h>

#include <charconv>

#include "lib/base/quote.hpp"

namespace corvale::ui::manage {
namespace {

// ASCII ranges spelled out, so the answer does not depend on the locale.
bool PathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == '/';
}

// Walks from slash to slash: "/a/b" gives the elements "a" and "b". An empty element is refused,
// so "//" and a trailing slash fail; "/" alone passes.
bool AbsolutePath(const std::string& value) {
  bool ok = value.starts_with('/') && value.size() <= 200;
  for (const char c : value) ok = ok && PathChar(c);
  for (std::size_t at = 0; ok && at < value.size();) {
    // With no further slash, find gives npos, and the minimum turns that into the end of the text,
    // which also ends the loop.
    const auto next = std::min(value.find('/', at + 1), value.size());
    const std::string_view element = std::string_view(value).substr(at + 1, next - at - 1);
    ok = element != "." && element != ".." && (element.size() > 0 || value == "/");
    at = next;
  }
  return ok;
}

// A host name as Postfix takes it: labels of letters, digits and inner hyphens joined by dots.
bool HostName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  // Starts as a dot because the beginning of the name, like a dot, begins a label.
  char last = '.';
  for (const char c : name) {
    if (c == '.') {
      // Refuses an empty label ("a..b") and one that ends in a hyphen ("a-.b").
      if (label == 0 || last == '-') return false;
      label = 0;
    } else {
      const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!alnum && !(c == '-' && label > 0)) return false;
      if (++label > 63) return false;
    }
    last = c;
  }
  // The last label has no dot after it, so its checks are repeated here; a name with a trailing
  // dot fails with a label length of 0.
  return label > 0 && last != '-';
}

// Trailing slashes are dropped before the checks, so "/srv/mail//" becomes "/srv/mail" and the
// length limit applies to the shortened text. The loop stops at one character, which keeps "/"
// itself.
std::expected<std::string, base::Error> Root(std::string value) {
  while (value.size() > 1 && value.ends_with('/')) value.pop_back();
  bool ok = value.starts_with('/') && value.size() <= 200;
  for (const char c : value) ok = ok && PathChar(c);
  for (std::size_t at = 0; ok && at < value.size();) {
    const auto next = std::min(value.find('/', at + 1), value.size());
    const std::string_view element = std::string_view(value).substr(at + 1, next - at - 1);
    ok = element != "." && element != ".." && (element.size() > 0 || value == "/");
    at = next;
  }
  if (!ok) {
    return std::unexpected(base::Error(fmt::format(
        "invalid value {} for setting mail.root: want an absolute path of letters, digits and "
        ". _ - + /, without . or .. elements",
        base::quote(value))));
  }
  return value;
}

using Lookup = std::function<std::optional<std::string>(std::string_view key)>;

// The fallback is returned unchecked when the key is absent; a value that is present but empty is
// an error.
std::expected<std::int64_t, base::Error> Id(const Lookup& lookup, std::string_view key,
                                            std::int64_t fallback) {
  const auto v = lookup(key);
  if (!v) return fallback;
  std::int64_t n = 0;
  const auto r = std::from_chars(v->data(), v->data() + v->size(), n);
  // The pointer test refuses trailing text such as "100x", which from_chars would read as 100. A
  // number too large for 64 bits shows up in the error code.
  if (r.ec != std::errc() || r.ptr != v->data() + v->size() || n < 1 || n > 2147483647) {
    return std::unexpected(base::Error(
        fmt::format("invalid value {} for setting {}: want a whole number from 1 to 2147483647",
                    base::quote(*v), key)));
  }
  return n;
}

}  // namespace

bool ConfigSafe(std::string_view text) {
  if (text.empty() || text.size() > 255) return false;
  for (const char c : text) {
    // Refuses bytes above ASCII whether char is signed or not: they are then either negative, and
    // so below the space, or at least 0x7f.
    if (c <= ' ' || c >= 0x7f) return false;
    if (std::string_view("\"'`\\#$%<>{};").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Gives the message for the first delimiter character found anywhere in the local part: with "+"
// as delimiter, "ann+news" is refused. Without delimiters there is nothing to refuse.
std::optional<std::string> DelimiterRefusal(const MailSettings& mail, std::string_view local_part) {
  for (const char c : mail.recipient_delimiter) {
    if (local_part.find(c) == std::string_view::npos) continue;
    return fmt::format(
        "field \"local_part\" holds {}, which the setting mail.recipient_delimiter makes the start "
        "of an address extension: mail to it would reach the mailbox of what stands before it",
        base::quote(std::string(1, c)));
  }
  return std::nullopt;
}

// The caller gets either complete settings or an error, never a partly filled result.
std::expected<MailSettings, base::Error> LoadMailSettings(const Lookup& lookup,
                                                          std::string_view machine_hostname) {
  MailSettings s;
  if (auto root = lookup("mail.root")) {
    auto checked = Root(std::move(*root));
    if (!checked) return std::unexpected(checked.error());
    s.root = std::move(*checked);
  }
  auto uid = Id(lookup, "mail.uid", s.uid);
  if (!uid) return std::unexpected(uid.error());
  auto gid = Id(lookup, "mail.gid", s.gid);
  if (!gid) return std::unexpected(gid.error());
  auto min_uid = Id(lookup, "mail.min_uid", s.min_uid);
  if (!min_uid) return std::unexpected(min_uid.error());
  s.uid = *uid;
  s.gid = *gid;
  s.min_uid = *min_uid;
  auto user = lookup("mail.db_user");
  auto password = lookup("mail.db_password");
  // Empty counts as absent, and this must come before the pair check: a user name with an empty
  // password is then reported as half a pair.
  if (user && user->empty()) user.reset();
  if (password && password->empty()) password.reset();
  if (user.has_value() != password.has_value()) {
    return std::unexpected(
        base::Error("settings mail.db_user and mail.db_password go together: set both or neither"));
  }
  if (user && !ConfigSafe(*user)) {
    // The doubled braces are fmt's escape for a single brace in the message.
    return std::unexpected(base::Error(
        fmt::format("invalid value {} for setting mail.db_user: want 1 to 255 printable "
                    "characters without white space or any of \" ' ` \\ # $ % < > {{ }} ;",
                    base::quote(*user))));
  }
  if (password && !ConfigSafe(*password)) {
    // The message leaves the value out, unlike the one for the user name, so that the password
    // does not end up in error output. It does not go through fmt, hence the single braces.
    return std::unexpected(base::Error(
        "invalid value for setting mail.db_password: want 1 to 255 printable characters "
        "without white space or any of \" ' ` \\ # $ % < > { } ;"));
  }
  s.db_user = std::move(user);
  s.db_password = std::move(password);

  if (const auto delivery = lookup("mail.delivery"); delivery && !delivery->empty()) {
    if (*delivery == "lmtp") {
      s.delivery = MailSettings::Delivery::kLmtp;
    } else if (*delivery == "virtual") {
      s.delivery = MailSettings::Delivery::kVirtual;
    } else {
      return std::unexpected(base::Error(
          fmt::format("invalid value {} for setting mail.delivery: want lmtp or virtual",
                      base::quote(*delivery))));
    }
  }
  const auto hostname = lookup("mail.hostname");
  // The machine's own name stands in for an absent or empty setting and passes the same check, so
  // loading can fail on it with the setting left unset.
  s.hostname = hostname && !hostname->empty() ? *hostname : std::string(machine_hostname);
  if (!HostName(s.hostname)) {
    return std::unexpected(base::Error(
        fmt::format("invalid value {} for setting mail.hostname: want a host name such as "
                    "mail.example.net",
                    base::quote(s.hostname))));
  }
  // Pairs each key with the field it fills, so both paths share one check and one message.
  for (const auto& [key, slot] :
       {std::pair<std::string_view, std::string*>{"mail.tls_cert", &s.tls_cert},
        {"mail.tls_key", &s.tls_key}}) {
    const auto v = lookup(key);
    if (!v || v->empty()) continue;
    if (!AbsolutePath(*v)) {
      return std::unexpected(base::Error(fmt::format(
          "invalid value {} for setting {}: want an absolute path of letters, digits and "
          ". _ - + /, without . or .. elements",
          base::quote(*v), key)));
    }
    *slot = *v;
  }
  // An absent key keeps the default, while a value of "none" replaces it with no delimiters.
  if (auto delimiter = lookup("mail.recipient_delimiter")) {
    // An empty environment variable counts as not set: "none" says none in any form.
    if (*delimiter == "none") delimiter->clear();
    bool ok = delimiter->size() <= 8;
    // Each character counts as a delimiter by itself, so their order and repeats are not checked.
    for (const char c : *delimiter) ok = ok && kDelimiterChars.find(c) != std::string_view::npos;
    if (!ok) {
      return std::unexpected(base::Error(
          fmt::format("invalid value {} for setting mail.recipient_delimiter: want at most 8 of "
                      "the characters {} (or none, for no address extensions)",
                      base::quote(*delimiter), kDelimiterChars)));
    }
    s.recipient_delimiter = *delimiter;
  }
  return s;
}

}  // namespace corvale::ui::manage
