// The operations on mailboxes, shared by the pages and the API, for the administrators of the
// mailbox's domain (404 for anyone else). A mailbox's address is its local part, "@" and its
// domain; its password is stored as an Argon2id hash and never shown. The domain's limits are
// checked and the mailbox written in one transaction that holds the domain's row locked, so
// that concurrent creates from any number of instances never pass `max_mailboxes` or the
// domain's `quota`. Where a mailbox's mail lies on disk and whose it is there (`maildir`,
// `homedir`, `uid`, `gid`) only a super administrator sets; a domain administrator may send them
// only as they are (403 otherwise), so that it cannot reach another domain's mail. Every change
// writes its audit row ("mailbox.create", "mailbox.update", "mailbox.delete", "mailbox.import").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/outgoing.hpp"
#include "store/query.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// A page of the domain's mailboxes whose address starts with `search` (folded), in address order.
std::expected<store::Page<store::Mailbox>, Failure> ListMailboxes(App& app, const Actor& actor,
                                                                  const store::Domain& domain,
                                                                  std::string_view search,
                                                                  std::string_view after,
                                                                  std::size_t limit);

// The mailbox at `address` (as it comes in: the local part and the domain folded first).
std::expected<store::Mailbox, Failure> GetMailbox(App& app, const Actor& actor,
                                                  std::string_view address);

// Creates a mailbox in `domain` from `in`: `local_part` and `password` (required), `name`,
// `quota` (bytes; the domain's max_quota by default), `maildir` ("DOMAIN/LOCALPART/" by
// default), `homedir`, `uid`, `gid`, `active` (true).
std::expected<store::Mailbox, Failure> CreateMailbox(App& app, const Actor& actor,
                                                     const store::Domain& domain, const Input& in);

// Changes the fields of `in` (not `local_part`: an address is never changed).
std::expected<store::Mailbox, Failure> UpdateMailbox(App& app, const Actor& actor,
                                                     std::string_view address, const Input& in);

// Deletes the mailbox's record; the mail on disk is not touched.
std::expected<void, Failure> DeleteMailbox(App& app, const Actor& actor, std::string_view address);

// One row of an import that is wrong, and why (rows counted from 1 after the header line).
struct RowProblem {
  std::size_t row = 0;
  std::string error;
};
struct ImportFailure {
  Failure failure;               // 400 for bad rows, 409 for a limit, ...
  std::vector<RowProblem> rows;  // the bad rows, when that is why
};

// Creates a mailbox for each row of `csv` (a header line naming the columns, among
// `local_part`, `password` (a password, or a hash in one of the forms a sign-in verifies, stored
// as it is), `name`, `quota`; then one row each), all in one transaction or none. Returns how
// many were created.
std::expected<std::int64_t, ImportFailure> ImportMailboxes(App& app, const Actor& actor,
                                                           const store::Domain& domain,
                                                           std::string_view csv);

// The domain's mailboxes as CSV, made a page at a time while the client takes them (never all
// in memory): a header line, then one line per mailbox in the order they were made, no password.
http::BodyProducer ExportMailboxes(App& app, const store::Domain& domain);
inline constexpr std::string_view kCsvColumns =
    "username,local_part,name,quota,maildir,homedir,uid,gid,active,created,modified";

// The mailbox's JSON form, with its domain's name.
nlohmann::json MailboxJson(const store::Mailbox& m);

// The rules of a maildir (a relative path without "..") and of a home directory (an absolute
// path without ".."), each at most 255 bytes of printable text.
std::expected<std::string, base::Error> CheckMaildir(std::string_view v);
std::expected<std::string, base::Error> CheckHomedir(std::string_view v);

}  // namespace corvale::ui::manage
