// The operations on mailboxes, shared by the pages and the API, for the administrators of the
// mailbox's domain (404 for anyone else). A mailbox's address is its local part, "@" and its
// domain; its password is stored as an Argon2id hash and never shown. The domain's limits are
// checked and the mailbox written in one transaction that holds the domain's row locked, so
// that concurrent creates from any number of instances never pass `max_mailboxes` or the
// domain's `quota`. Where a mailbox's mail lies on disk and whose it is there (`maildir`,
// `homedir`, `uid`, `gid`) only a super administrator sets; a domain administrator may send them
// only as they are (403 otherwise), so that it cannot reach another domain's mail. A maildir and
// a home belong to one mailbox: neither may be, lie within or hold another mailbox's maildir or
// home (409), checked under a named lock of the directory they lie in, so that creates in two
// domains from two instances cannot both take one; and a new mailbox's default maildir is one
// that no earlier mailbox of its address had, as the domain's log tells (the mail of a deleted
// mailbox stays on disk). Every change writes its audit row ("mailbox.create", "mailbox.update",
// "mailbox.delete", "mailbox.import").
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/outgoing.hpp"
#include "store/query.hpp"
#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/csv.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/input.hpp"
#include "ui/manage/request.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// What a list of mailboxes looks for: those whose address starts with `address` (folded to lower
// case), in address order, or else those whose name starts with `name` (byte for byte), in name
// order; neither: every mailbox, in address order.
struct MailboxSearch {
  std::string address, name;
};
// A page of mailboxes and how many the list holds: a domain's whole list counts them as kept, a
// search up to kSearchCountBound + 1.
struct MailboxList {
  store::Page<store::Mailbox> page;
  ListTotal total;
};

// A page of the domain's mailboxes. Each page is read from an index in its order.
std::expected<MailboxList, Failure> ListMailboxes(App& app, const Actor& actor,
                                                  const store::Domain& domain,
                                                  const MailboxSearch& search,
                                                  const Paging& paging);

// A page of the mailboxes of every domain the actor may see (all of them for a super
// administrator).
std::expected<MailboxList, Failure> SearchMailboxes(App& app, const Actor& actor,
                                                    const MailboxSearch& search,
                                                    const Paging& paging);

// The mailbox at `address` (as it comes in: the local part and the domain folded first).
std::expected<store::Mailbox, Failure> GetMailbox(App& app, const Actor& actor,
                                                  std::string_view address);

// Creates a mailbox in `domain` from `in`: `local_part` and `password` (required), `name`,
// `quota` (bytes; the domain's max_quota by default; above 0 in a domain with a total quota,
// where it is required when the domain has no max_quota), `maildir` (by default
// "DOMAIN/LOCALPART/" for the first mailbox of the address, "DOMAIN/LOCALPART-TIME/" with a home
// "ROOT/DOMAIN/LOCALPART-TIME" for a later one), `homedir`, `uid`, `gid` (from the setting
// mail.min_uid), `active` (true). A null maildir or homedir is the default.
std::expected<store::Mailbox, Failure> CreateMailbox(App& app, const Actor& actor,
                                                     const store::Domain& domain, const Input& in);

// Changes the fields of `in` (not `local_part`: an address is never changed). A value sent as
// the mailbox has it passes as it is, even where the rules have grown stricter since.
std::expected<store::Mailbox, Failure> UpdateMailbox(App& app, const Actor& actor,
                                                     std::string_view address, const Input& in);

// Deletes the mailbox's record; the mail on disk is not touched. The audit row keeps its
// maildir and home, so that no later mailbox of the address is given them by default.
std::expected<void, Failure> DeleteMailbox(App& app, const Actor& actor, std::string_view address);

// Where the mailbox's mail lies on disk, as the mail server's files read it: its maildir and its
// home, absolute ("ROOT/DOMAIN/LOCALPART/" and "ROOT/DOMAIN/LOCALPART" where it names none).
struct MailLocation {
  std::string maildir, home;
};
MailLocation LocationOf(const App& app, const store::Mailbox& m);

// The most rows an import takes (more answer 413 before any of them is read as a mailbox), and
// the most bad rows its answer lists (with the count of all of them).
inline constexpr std::size_t kMaxImportRows = 100000;
inline constexpr std::size_t kMaxRowProblems = 100;

// What an import's file must be before any row is read as a record: at most kMaxImportRows rows
// after a header line (413 past it), its quoting whole (400), a header line there (400). Nothing
// when it is so; the file is read once, holding a row at a time.
std::optional<Failure> CheckImportSize(std::string_view csv);

// One row of an import that is wrong, and why (rows counted from 1 after the header line).
struct RowProblem {
  std::size_t row = 0;
  std::string error;
};
struct ImportFailure {
  Failure failure;               // 400 for bad rows, 409 for a limit, 413 for too many rows, ...
  std::vector<RowProblem> rows;  // the first kMaxRowProblems bad rows, when that is why
  std::size_t bad_rows = 0;      // how many rows are bad in all
};

// The header line of an import (of mailboxes or of aliases): where each column stands, and the
// columns an export has that the import passes over.
struct ImportHeader {
  std::size_t fields = 0;
  std::map<std::string, std::size_t> column;
  std::vector<std::string> ignored;  // in their order
};
// Refuses (400) a column that is neither in `known` nor in `passed_over` ("unknown column \"x\"
// in the header line"), and one named twice ("the column \"x\" is named twice").
std::expected<ImportHeader, Failure> ReadImportHeader(
    const std::vector<std::string>& header, std::initializer_list<std::string_view> known,
    std::initializer_list<std::string_view> passed_over);

// The rows of an import after its header line, one at a time: an empty line is passed over, and
// a row of another number of fields than the header is counted as wrong and passed over too.
// Every wrong row is counted; the first kMaxRowProblems are kept with their reason.
class ImportRows {
 public:
  // `reader` has read the header line; both must outlive this.
  ImportRows(CsvReader& reader, const ImportHeader& header) : reader_(reader), header_(header) {}

  // Reads the next row to take: false at the end.
  bool Next();
  // The row's number, counted from 1 after the header line.
  std::size_t line() const { return line_; }
  // The row's cell of the column `name` (an export's formula guard taken off), or nullopt when
  // the header names no such column.
  std::optional<std::string_view> Cell(std::string_view name) const;
  // Counts the row as wrong, for `why`.
  void Problem(std::string why);

  std::size_t bad() const { return bad_; }
  std::vector<RowProblem>& problems() { return problems_; }

 private:
  CsvReader& reader_;
  const ImportHeader& header_;
  std::vector<std::string> cells_;
  std::size_t line_ = 0;
  std::size_t bad_ = 0;
  std::vector<RowProblem> problems_;
};
struct Imported {
  std::int64_t created = 0;
  std::vector<std::string> ignored;  // the columns of the header that were passed over
};

// Creates a mailbox for each row of `csv` (a header line naming the columns, then one row
// each), all in one transaction or none. The columns: `password` (required: a password, or a
// hash in one of the forms a sign-in verifies, stored as it is), `local_part` or `username` (an
// address of the domain; both must agree when both are given), `name`, `quota`, `active` (1 or
// 0, true or false; 1 when empty); the other columns of an export (`maildir`, `homedir`, `uid`,
// `gid`, `created`, `modified`) are passed over, so that every mailbox gets its defaults. A
// cell loses the ' that an export puts before a formula character. At most kMaxImportRows rows.
std::expected<Imported, ImportFailure> ImportMailboxes(App& app, const Actor& actor,
                                                       const store::Domain& domain,
                                                       std::string_view csv);

// The domain's mailboxes as CSV, made a page at a time while the client takes them (never all
// in memory): a header line, then one line per mailbox in the order they were made, no password.
http::BodyProducer ExportMailboxes(App& app, const store::Domain& domain);
inline constexpr std::string_view kCsvColumns =
    "username,local_part,name,quota,maildir,homedir,uid,gid,active,created,modified";

// The mailbox's JSON form, with its domain's name.
nlohmann::json MailboxJson(const store::Mailbox& m);

// The rules of a maildir (a relative path of a directory: ending with "/", without empty, "."
// or ".." parts) and of a home directory (an absolute path without empty, "." or ".." parts; a
// "/" at the end is let through), each at most 255 bytes of printable text. The parts are
// checked so that one directory has one spelling, which the rule that a maildir belongs to one
// mailbox compares.
std::expected<std::string, base::Error> CheckMaildir(std::string_view v);
std::expected<std::string, base::Error> CheckHomedir(std::string_view v);

}  // namespace corvale::ui::manage
