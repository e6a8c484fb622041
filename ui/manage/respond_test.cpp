/*
 * Builds database errors the way they reach a handler after a failed store call, passes each one
 * to StoreFailure, and compares the status, the message and the retry flag of the result. The
 * cases sit in one table, so a further error number takes one more row.
 */
#include "ui/manage/respond.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/mysql/error_code.hpp"

namespace corvale::ui::manage {
namespace {

// The number sits in the inner error, as a code of the MySQL category; the wrap then puts "create
// mailbox: " in front of the text, as the 1047 case shows. StoreFailure must therefore find the
// number through the wrapping. The text says 23000 for every number, so no case can depend on that
// part.
base::Error ServerError(int number, const std::string& text) {
  return base::Error(fmt::format("Error {} (23000): {}", number, text),
                     std::error_code(number, mysql::error_category()))
      .wrap("create mailbox");
}

// What a store error becomes for the client: a name another change took first is a conflict
// naming it, a change that met another one may be sent again, the rest is our fault.
TEST(StoreFailure, TellsTheClientWhatTheDatabaseSaid) {
  // 1064 and 1146 occur twice because the number alone does not decide: a 1064 whose text names a
  // trigger is a 503 to be retried, a plain syntax error is a 500.
  const struct {
    int number;
    std::string text;
    int status;
    std::string message;
    bool retryable;
  } cases[] = {
      {1062, "Duplicate entry 'ann@example.com' for key 'username'", 409,
       "\"ann@example.com\" exists already", false},
      {1062, "Duplicate entry 'it''s' for key 'domain'", 409, "\"it''s\" exists already", false},
      {1062, "something else", 409, "the name exists already", false},
      {1213, "Deadlock found when trying to get lock; try restarting transaction", 503,
       "the database is busy with other changes; try again", true},
      {1047, "WSREP has not yet prepared node for application use", 503,
       "the database server is not part of its cluster just now: create mailbox: Error 1047 "
       "(23000): WSREP has not yet prepared node for application use; try again",
       true},
      {2013, "Lost connection to server during query", 503, "", false},
      {1064,
       "Trigger 'corvale_mailboxes_update' has an error in its body: 'You have an error "
       "in your SQL syntax'",
       503, "the database is busy with other changes; try again", true},
      {1064, "You have an error in your SQL syntax", 500, "", false},
      {1146, "Table 'mail.domain_counts' doesn't exist", 503,
       "the database is busy with other changes; try again", true},
      {1146, "Table 'mail.account_sessions' doesn't exist", 503,
       "the database lacks a table or column of the management mode; run corvale install with "
       "ui.manage on",
       false},
      {1406, "Data too long for column 'name' at row 1", 500, "", false},
  };
  for (const auto& c : cases) {
    const Failure f = StoreFailure(ServerError(c.number, c.text));
    EXPECT_EQ(f.status, c.status) << c.number;
    // An empty message in the table leaves the wording unchecked for that case; status and retry
    // flag are still compared.
    if (!c.message.empty()) {
      EXPECT_EQ(f.message, c.message) << c.number;
    }
    EXPECT_EQ(f.retryable, c.retryable) << c.number;
  }
}

}  // namespace
}  // namespace corvale::ui::manage
