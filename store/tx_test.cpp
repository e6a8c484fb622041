/*
 * Tries transactions, locks and hooks on a real server, with a fresh database for each test. Work
 * goes through InTransaction, whose callback decides the outcome: a value commits, while an error
 * or an exception rolls back. The tests with threads share one client, give each thread its own
 * transaction and join them all before reading the counters. The last test judges the statements
 * by the server's query log instead of by their results.
 */
#include "store/tx.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "lib/mysql/error_code.hpp"
#include "lib/mysql/testing.hpp"
#include "store/client.hpp"
#include "store/test_database.hpp"

namespace corvale::store {
namespace {

TEST_P(StoreTest, TransactionCommitsOnSuccessAndRollsBackOnEveryFailure) {
  auto& c = client();
  auto kept = c.InTransaction([&](Tx& tx) -> std::expected<std::int64_t, base::Error> {
    auto d = tx.Domain.Create(NewDomain("kept.example"));
    if (!d) return std::unexpected(d.error());
    auto m = tx.Mailbox.Create(NewMailbox("a@kept.example", d->id));
    if (!m) return std::unexpected(m.error());
    return m->id;
  });
  ASSERT_TRUE(kept) << kept.error().message();
  // Read through the pool after the transaction has ended, so the row is there only if it was
  // committed.
  EXPECT_TRUE(c.Mailbox.Get(*kept)->has_value());

  // An error from the callback, an error from an operation, and an exception.
  auto refused = c.InTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
    // The domain is really inserted before the error is returned, so there is something to roll
    // back.
    if (!tx.Domain.Create(NewDomain("gone.example")))
      return std::unexpected(base::Error("create failed"));
    return std::unexpected(base::Error("over the limit"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "over the limit");
  auto failed = c.InTransaction([&](Tx& tx) -> std::expected<Mailbox, base::Error> {
    auto d = tx.Domain.Create(NewDomain("gone.example"));
    if (!d) return std::unexpected(d.error());
    // No domain has the id 1000 above the new one, so the foreign key refuses the mailbox with
    // error 1452. The domain insert before it succeeded and must vanish with it.
    return tx.Mailbox.Create(NewMailbox("a@gone.example", d->id + 1000));
  });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("create mailbox: Error 1452"))
      << failed.error().message();
  // The exception reaches the caller unchanged, and the counts below show that the insert was
  // still undone.
  EXPECT_THROW(c.InTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
    (void)tx.Domain.Create(NewDomain("gone.example"));
    throw std::runtime_error("boom");
  }),
               std::runtime_error);
  // Only kept.example is left; the three attempts at gone.example left no row.
  EXPECT_EQ(*c.Domain.Count({}), 1);
  EXPECT_EQ(*c.Domain.Count({.where = {{"domain", "gone.example"}}}), 0);

  // The pool is whole again: many transactions after those still work.
  for (int i = 0; i < 5; ++i) {
    // A connection kept back or left inside a transaction by the failures above could show up here
    // as an error or a wrong count.
    auto r = c.InTransaction([&](Tx& tx) { return tx.Domain.Count({}); });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 1);
  }
}

TEST_P(StoreTest, LocksNeedATransactionAndNamedLocksComeFirst) {
  auto& c = client();
  const auto d = c.Domain.Create(NewDomain("l.example"));
  ASSERT_TRUE(d);
  // Without a transaction a row lock would end with its own statement and protect nothing, so the
  // call is refused.
  auto outside = c.Domain.Lock(d->id);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            fmt::format("lock domain {}: a row lock needs a transaction (InTransaction)", d->id));
  auto name_outside = c.Domain.LockName("l.example");
  ASSERT_FALSE(name_outside);
  EXPECT_EQ(name_outside.error().message(),
            "lock domain \"l.example\": a named lock needs a transaction (InTransaction)");
  // The row lock is taken first on purpose: it is a statement, and a named lock after it is
  // refused. Waiting for a name while holding rows could deadlock with a session that takes them
  // the other way round.
  auto late = c.InTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
    if (auto got = tx.Domain.Lock(d->id); !got || !*got)
      return std::unexpected(base::Error("lock failed"));
    return tx.Mailbox.LockUsername("x@l.example");
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "lock mailbox \"x@l.example\": a named lock must come first in the transaction, before "
            "any statement");
  // Two named locks in a row are accepted, even from different entity clients, so taking a name
  // does not count as a statement for this rule. The row lock then comes last.
  auto locked = c.InTransaction([&](Tx& tx) -> std::expected<std::optional<Domain>, base::Error> {
    if (auto r = tx.Domain.LockName("l.example"); !r) return std::unexpected(r.error());
    if (auto r = tx.Account.LockUsername("root"); !r) return std::unexpected(r.error());
    return tx.Domain.Lock(d->id);
  });
  ASSERT_TRUE(locked) << locked.error().message();
  // Lock returns the whole record, equal to the one that Create returned.
  EXPECT_EQ(*locked, *d);
}

// Many threads at once, each in a transaction of its own: lock the domain row, count its
// mailboxes, add one only while under the limit.
TEST_P(StoreTest, ARowLockKeepsALimitUnderConcurrentWriters) {
  auto& c = client();
  // The limit of 5 with 12 threads fixes the result: 5 mailboxes added and 7 refused, whichever
  // threads come first.
  const auto d = c.Domain.Create(NewDomain("limit.example", 5));
  ASSERT_TRUE(d);
  std::atomic<int> added{0}, refused{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest may be
    // references, since the threads are joined before those variables go away.
    threads.emplace_back([&, t] {
      auto r = c.InTransaction([&](Tx& tx) -> std::expected<bool, base::Error> {
        // The lock has to come before the count. Otherwise two threads could both count 4, both
        // find room under 5 and leave 6 mailboxes.
        auto domain = tx.Domain.Lock(d->id);
        if (!domain) return std::unexpected(domain.error());
        auto n = tx.Mailbox.Count({.where = {{"domain_id", d->id}}});
        if (!n) return std::unexpected(n.error());
        // A refusal is a value and not an error, so this transaction commits without having
        // changed anything.
        if (*n >= (*domain)->max_mailboxes) return false;
        auto m = tx.Mailbox.Create(NewMailbox(fmt::format("m{}@limit.example", t), d->id));
        if (!m) return std::unexpected(m.error());
        return true;
      });
      if (!r) {
        ++failed;
        ADD_FAILURE() << r.error().message();
      } else {
        // Counted after InTransaction returned, so `added` holds committed mailboxes only.
        ++(*r ? added : refused);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(added.load(), 5);
  EXPECT_EQ(refused.load(), 7);
  EXPECT_EQ(*c.Mailbox.Count({.where = {{"domain_id", d->id}}}), 5);
}

// Creates of the same new name from many threads: the named lock lets exactly one through.
TEST_P(StoreTest, ANamedLockKeepsANewNameUnique) {
  auto& c = client();
  std::atomic<int> created{0}, found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      auto r = c.InTransaction([&](Tx& tx) -> std::expected<bool, base::Error> {
        // The row does not exist yet, so there is nothing for Lock to take; the name stands in for
        // it.
        if (auto l = tx.Domain.LockName("new.example"); !l) return std::unexpected(l.error());
        // The look-up must follow the lock. Under InnoDB's repeatable read the first read fixes
        // what a transaction sees, so a read made before the wait would miss the row that the
        // previous holder committed.
        auto existing = tx.Domain.GetByName("new.example");
        if (!existing) return std::unexpected(existing.error());
        if (*existing) return false;
        auto d = tx.Domain.Create(NewDomain("new.example"));
        if (!d) return std::unexpected(d.error());
        return true;
      });
      if (!r) {
        ADD_FAILURE() << r.error().message();
      } else {
        ++(*r ? created : found);
      }
    });
  }
  for (auto& t : threads) t.join();
  // One thread creates the domain and the other 11 find it, which also shows that the lock is let
  // go only after the commit.
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(found.load(), 11);
  EXPECT_EQ(*c.Domain.Count({.where = {{"domain", "new.example"}}}), 1);
}

TEST_P(StoreTest, ANamedLockWaitsAtMostTheLockWaitAndIsReleasedAtTheEnd) {
  // A second client with its own connections and a wait of 1 s, so that the test need not sit out
  // the default of 10 s. The option is joined with "?", so the string of the test database must
  // carry none itself.
  auto impatient = Open("mysql", db().dsn() + "?lockWaitTimeout=1s");
  ASSERT_TRUE(impatient) << impatient.error().message();
  auto& c = client();
  std::string second_error;
  int second_number = 0;
  auto held = c.InTransaction([&](Tx& tx) -> std::expected<void, base::Error> {
    if (auto l = tx.Domain.LockName("busy.example"); !l) return std::unexpected(l.error());
    // The same name in another session waits, then gives up; another name does not wait.
    std::thread other([&] {
      auto r =
          (*impatient)->InTransaction([&](Tx& tx2) { return tx2.Domain.LockName("busy.example"); });
      second_error = r ? "" : r.error().message();
      second_number = r ? 0 : mysql::error_number(r.error());
      // Run after the timeout on the same client, which shows that giving up left it usable.
      auto free =
          (*impatient)->InTransaction([&](Tx& tx2) { return tx2.Domain.LockName("free.example"); });
      EXPECT_TRUE(free) << free.error().message();
    });
    // Joined inside the callback: returning first would end the transaction and release the name
    // while the other session is still waiting. The join also makes its results visible to this
    // thread.
    other.join();
    return {};
  });
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ(second_error,
            "lock domain \"busy.example\": timed out waiting for the lock after 1 s: another "
            "session holds it");
  // A lock wait timeout, as the server's own are: a change that met it may be run again.
  EXPECT_EQ(second_number, 1205);
  // The same client that timed out now gets the name, as the holder's transaction has ended.
  auto after =
      (*impatient)->InTransaction([&](Tx& tx) { return tx.Domain.LockName("busy.example"); });
  EXPECT_TRUE(after) << after.error().message();
  (void)(*impatient)->Close();
}

TEST_P(StoreTest, HooksWrapEveryOperationOfTheirEntity) {
  auto& c = client();
  std::vector<std::string> seen;
  c.cfg.hooks->Domain.push_back([&](const Operation& op,
                                    const Next& next) -> std::expected<void, base::Error> {
    // Before next() a Create has the id 0; afterwards the same `op` carries the id of the new row,
    // as the "after" line shows.
    seen.push_back(fmt::format("before {} {} {} {}", op.entity, op.name, op.id, op.in_transaction));
    // Returning without calling next() stops the operation, and the caller gets this error as it
    // is. That is why Delete has a "before" line but no "after" line.
    if (op.name == "Delete")
      return std::unexpected(base::Error("deleting domains is switched off"));
    auto r = next();
    seen.push_back(fmt::format("after {} {} {}", op.name, op.id, r ? "ok" : r.error().message()));
    return r;
  });
  const auto d = c.Domain.Create(NewDomain("h.example"));
  ASSERT_TRUE(d);
  (void)c.Domain.Get(d->id);
  auto refused = c.Domain.Delete(d->id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "deleting domains is switched off");
  // The domain is still there, so the refused Delete never reached the table.
  EXPECT_TRUE(c.Domain.Get(d->id)->has_value());
  (void)c.Mailbox.Count({});  // another entity's: not seen
  (void)c.InTransaction([&](Tx& tx) { return tx.Domain.Update(d->id, {.quota = 5}); });
  // The missing name is found inside next(), so the hook sees this failure too, with the id still
  // 0.
  auto bad = c.Domain.Create({});
  ASSERT_FALSE(bad);
  // Update ends in true because it ran through a Tx, whose clients call the same hooks. The
  // Mailbox count leaves no line.
  const std::vector<std::string> want = {
      "before Domain Create 0 false",
      fmt::format("after Create {} ok", d->id),
      fmt::format("before Domain Get {} false", d->id),
      fmt::format("after Get {} ok", d->id),
      fmt::format("before Domain Delete {} false", d->id),
      fmt::format("before Domain Get {} false", d->id),
      fmt::format("after Get {} ok", d->id),
      fmt::format("before Domain Update {} true", d->id),
      fmt::format("after Update {} ok", d->id),
      "before Domain Create 0 false",
      "after Create 0 create domain: field \"domain\" is required",
  };
  EXPECT_EQ(seen, want);
}

TEST_P(StoreTest, StatementsCarryParametersAndNeverTheCallersText) {
  auto& c = client();
  // Holds a quote of each kind and both LIKE wildcards. The log is searched for "zq-caller" alone,
  // the part before the first character that escaping could change.
  const std::string marker = "zq-caller'text\"%_";
  auto d = c.Domain.Create(NewDomain(marker + ".example"));
  ASSERT_TRUE(d) << d.error().message();
  // Three equal look-ups, counted below as one prepare and three executions.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.Domain.GetByName(marker + ".example"));
  ASSERT_TRUE(c.Domain.List({.where = {{"transport", marker}}, .search = marker}));
  ASSERT_TRUE(c.Domain.Update(d->id, {.description = marker}));
  ASSERT_TRUE(c.InTransaction([&](Tx& tx) { return tx.Domain.LockName(marker); }));

  const auto log = mysql::query_log(db().server_dir(), db().name());
  int prepares = 0, executes = 0, lookups_prepared = 0, lookups_run = 0, setups = 0;
  for (const auto& line : log) {
    // A Prepare line holds the statement with its question marks, so no value may show in it. An
    // Execute line has the values filled in, so the marker is expected there and not checked.
    if (line.starts_with("Prepare\t")) {
      ++prepares;
      EXPECT_EQ(line.find("zq-caller"), std::string::npos) << line;
      EXPECT_NE(line.find('?'), std::string::npos) << line;
      if (line.find("WHERE (`domain` = ?") != std::string::npos) ++lookups_prepared;
      // Picks out selects that neither lock a row nor go by id; such a read could return a whole
      // table and must carry a LIMIT.
      if (line.find("SELECT `id`") != std::string::npos &&
          line.find("FOR UPDATE") == std::string::npos &&
          line.find("WHERE `id` = ?") == std::string::npos &&
          line.find("LIMIT") == std::string::npos) {
        ADD_FAILURE() << "a list without LIMIT: " << line;
      }
    } else if (line.starts_with("Execute\t")) {
      ++executes;
      // The quote after the equals sign marks a filled-in value, which tells a run of the look-up
      // from its prepared text.
      if (line.find("WHERE (`domain` = '") != std::string::npos) ++lookups_run;
    } else if (line.starts_with("Query\t")) {
      // Query lines are texts sent without parameters, so a caller's value in one would have been
      // pasted into the SQL. The lock name is covered by this as well.
      EXPECT_EQ(line.find("zq-caller"), std::string::npos) << line;
      if (line.find("time_zone = '+00:00'") != std::string::npos) ++setups;
    }
  }
  EXPECT_GT(prepares, 0);
  // Holds only if statements are reused; preparing afresh for each run would make the two numbers
  // equal.
  EXPECT_GT(executes, prepares) << "statements are prepared once per connection";
  EXPECT_EQ(lookups_run, 3);
  EXPECT_EQ(lookups_prepared, 1) << "one connection served the three look-ups, prepared once";
  EXPECT_GE(setups, 1) << "the record connections keep times in UTC";
}

}  // namespace
}  // namespace corvale::store
