/*
 * Renders each record as one line of text through the small builder Text. A to_string opens a Text
 * with the type's name, adds the fields one by one, and done() closes the parenthesis. The order
 * of the calls is the order of the output. Password bytes never reach the builder: a fixed marker
 * is passed in their place.
 */
#include "store/records.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "lib/base/quote.hpp"

namespace corvale::store {

namespace {

// Collects "name=value" parts and closes them into "Type(a, b, ...)".
class Text {
 public:
  explicit Text(std::string_view type) : out_(type) { out_ += '('; }
  Text& add(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_.append(name).append("=").append(value);
    return *this;
  }
  Text& add(std::string_view name, std::int64_t v) { return add(name, fmt::format("{}", v)); }
  Text& add(std::string_view name, bool v) {
    // The explicit string_view matters: a plain const char* would prefer the bool overload, and
    // this call would recurse without end.
    return add(name, std::string_view(v ? "true" : "false"));
  }
  Text& add(std::string_view name, const Time& t) {
    // floor drops the fraction of a second and rounds toward the past, so half a second before the
    // epoch prints as 1969-12-31T23:59:59Z.
    return add(name, fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(t)));
  }
  // Has its own name because add() would take a std::string as a string_view and write it without
  // base::quote.
  Text& add_text(std::string_view name, const std::string& s) { return add(name, base::quote(s)); }
  template <typename T>
  Text& add_optional(std::string_view name, const std::optional<T>& v) {
    if (!v) return add(name, std::string_view("<nil>"));
    // Chosen at compile time, so that optional strings also go through base::quote.
    if constexpr (std::is_same_v<T, std::string>) {
      return add_text(name, *v);
    } else {
      return add(name, *v);
    }
  }
  std::string done() { return out_ + ")"; }

 private:
  std::string out_;
  bool first_ = true;
};

}  // namespace

std::string to_string(const Account& r) {
  // `modified` is a plain Time here, so a NULL one prints as 1970-01-01T00:00:00Z, not <nil>.
  return Text("Account")
      .add("id", r.id)
      .add("created", r.created)
      .add("modified", r.modified)
      .add_text("username", r.username)
      .add("password", std::string_view("<sensitive>"))
      .add("super", r.super)
      .add("active", r.active)
      .done();
}

std::string to_string(const Alias& r) {
  return Text("Alias")
      .add("id", r.id)
      .add("created", r.created)
      .add_optional("modified", r.modified)
      .add("domain_id", r.domain_id)
      .add_text("goto", r.go_to)
      .add("active", r.active)
      .done();
}

std::string to_string(const Domain& r) {
  return Text("Domain")
      .add("id", r.id)
      .add("created", r.created)
      .add_optional("modified", r.modified)
      .add_text("domain", r.domain)
      .add_optional("description", r.description)
      .add("max_aliases", r.max_aliases)
      .add("max_mailboxes", r.max_mailboxes)
      .add("max_quota", r.max_quota)
      .add("quota", r.quota)
      .add_text("transport", r.transport)
      .add("backup_mx", r.backup_mx)
      .add("active", r.active)
      .done();
}

std::string to_string(const Logentry& r) {
  // The ids are plain integers: a missing account or domain prints as 0.
  return Text("Logentry")
      .add("id", r.id)
      .add("timestamp", r.timestamp)
      .add_text("action", r.action)
      .add_optional("data", r.data)
      .add("account_id", r.account_id)
      .add("domain_id", r.domain_id)
      .done();
}

std::string to_string(const Mailbox& r) {
  Text t("Mailbox");
  t.add("id", r.id)
      .add("active", r.active)
      .add("created", r.created)
      .add_optional("modified", r.modified)
      .add("domain_id", r.domain_id)
      .add_text("username", r.username)
      .add("password", std::string_view("<sensitive>"))
      .add_optional("name", r.name)
      .add("quota", r.quota)
      .add_text("local_part", r.local_part)
      .add_optional("homedir", r.homedir)
      .add_optional("maildir", r.maildir);
  // add_optional does not fit an int32_t: the int64_t and bool overloads of add() would be equally
  // good matches and the call ambiguous. The cast settles it.
  if (r.uid)
    t.add("uid", static_cast<std::int64_t>(*r.uid));
  else
    t.add("uid", std::string_view("<nil>"));
  if (r.gid)
    t.add("gid", static_cast<std::int64_t>(*r.gid));
  else
    t.add("gid", std::string_view("<nil>"));
  return t.done();
}

}  // namespace corvale::store
