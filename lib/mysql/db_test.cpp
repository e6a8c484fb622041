/*
 * Exercises DB, Tx and Session against a running MariaDB server, apart from one test that only
 * reads connection strings. The fixture takes the server's whereabouts from the environment,
 * creates a database for the test and drops it afterwards. A typical test opens a DB, takes a
 * transaction or session from its pool, and compares values or error texts with what the server
 * should give. Connections made by run_once() act as the second party: they check what was
 * committed, change global settings or kill a connection. Where the server acts in its own time,
 * the tests poll for up to about two seconds.
 */
#include "lib/mysql/db.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/mysql/error_code.hpp"
#include "lib/mysql/testing.hpp"
#include "lib/mysql/tx.hpp"

namespace corvale::mysql {
namespace {

using namespace std::chrono_literals;

// Quotes a value but leaves NULL bare, so that a column holding the four letters NULL prints
// differently from a column that is NULL, and an empty string shows as a pair of quotes.
std::string text(const Field& f) { return f ? fmt::format("\"{}\"", *f) : "NULL"; }
// For lookups by column name, which can fail: the error's text takes the place of the value, so a
// failed lookup shows up in the comparison instead of being dereferenced.
std::string text(const std::expected<Field, base::Error>& f) {
  return f ? text(*f) : "error: " + f.error().message();
}

// A port on the loopback interface on which nothing listens.
int unused_port() {
  // The port in the zeroed address is 0, which asks the kernel to choose a free one. getsockname()
  // then reads back the choice, and the socket is closed without ever listening, so a connection
  // attempt there is refused. Gives -1 when binding fails, which the callers check for.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return -1;
  }
  close(fd);
  return ntohs(addr.sin_port);
}

// Each test gets a database of its own (tests run in parallel against one server), reached
// through the server that scripts/test starts.
class MysqlServer : public ::testing::Test {
 protected:
  // A missing or empty setting stops the test with a hint instead of skipping it. The order
  // matters: the settings are read first, then the database is created over the administrator's
  // connection, and only then is the DSN that names this database built.
  void SetUp() override {
    const std::pair<const char*, std::string*> settings[] = {
        {"CORVALE_TEST_DSN", &admin_dsn_},
        {"CORVALE_TEST_MYSQL_PORT", &port_},
        {"CORVALE_TEST_MYSQL_SOCKET", &socket_},
        {"CORVALE_TEST_MYSQL_DIR", &dir_},
    };
    for (const auto& [name, target] : settings) {
      const char* value = std::getenv(name);
      ASSERT_TRUE(value != nullptr && *value != '\0')
          << name << " is not set: run the tests with scripts/test, which starts a throwaway "
          << "MariaDB server and sets it";
      *target = value;
    }
    // The counter separates tests within one process and the process id separates processes
    // running at the same time, so their database names do not collide on the shared server.
    static int counter = 0;
    database_ = fmt::format("corvale_mysql_test_{}_{}", getpid(), ++counter);
    auto created = run_once(admin_dsn_, fmt::format("CREATE DATABASE `{}`", database_));
    ASSERT_TRUE(created) << created.error().message();
    // Set only after the creation has succeeded. Googletest calls TearDown() even when SetUp()
    // stopped on a fatal failure, and without this flag it would then try to drop a database that
    // is not there.
    created_ = true;
    dsn_ = with_database(admin_dsn_, database_);
  }

  void TearDown() override {
    if (!created_) return;
    auto dropped = run_once(admin_dsn_, fmt::format("DROP DATABASE `{}`", database_));
    EXPECT_TRUE(dropped) << dropped.error().message();
  }

  std::string admin_dsn_, port_, socket_, dir_;
  std::string database_;
  std::string dsn_;  // the test's own database, over TCP
  bool created_ = false;
};

TEST(MysqlDB, OpenChecksOnlyTheString) {
  // Nothing listens on port 1; opening must not notice.
  auto db = DB::open("nobody:nothing@tcp(127.0.0.1:1)/none?timeout=1s");
  // Success here shows that no connection was tried, since the address given could not be reached.
  // The failures below likewise come from reading the string, or from the protocol check that
  // follows it.
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(db->config().address, "127.0.0.1:1");
  EXPECT_TRUE(db->close());

  struct Case {
    std::string dsn, message;
  };
  for (const auto& c : std::vector<Case>{
           {"postfix", "invalid DSN: missing the slash separating the database name"},
           {"pipe(name)/db", "invalid DSN: unsupported protocol \"pipe\" (want tcp or unix)"},
           {"/db?charset=utf8", "invalid DSN: unknown parameter \"charset\""},
       }) {
    auto bad = DB::open(c.dsn);
    ASSERT_FALSE(bad) << c.dsn;
    EXPECT_EQ(bad.error().message(), c.message) << c.dsn;
  }
}

// A query without parameters travels as plain text and one with parameters as a prepared
// statement, and the server encodes the results of the two differently. The test holds both paths
// to the same text for the same value, so callers need not know which was used.
TEST_F(MysqlServer, TextAndPreparedStatementsReadTheSameValues) {
  struct Case {
    std::string text_sql;
    std::vector<Value> params;  // for "SELECT ?"
    Field want;
  };
  // The smallest 64-bit integer is written as -9223372036854775807 - 1 because C++ reads a minus
  // sign and the digits apart, and 9223372036854775808 alone does not fit the type. The last two
  // cases reach NULL by different routes, the constant and an empty optional. The empty string
  // must stay distinct from both.
  const std::vector<Case> cases = {
      {"SELECT 42", {42}, "42"},
      {"SELECT -9223372036854775808",
       {std::int64_t{-9223372036854775807 - 1}},
       "-9223372036854775808"},
      {"SELECT 2.5", {2.5}, "2.5"},
      {"SELECT TRUE", {true}, "1"},
      {"SELECT FALSE", {false}, "0"},
      {"SELECT 'text'", {"text"}, "text"},
      {"SELECT ''", {""}, ""},
      {"SELECT '\U0001F4EB Stra\u00dfe'", {"\U0001F4EB Stra\u00dfe"}, "\U0001F4EB Stra\u00dfe"},
      {"SELECT NULL", {kNull}, std::nullopt},
      {"SELECT NULL", {std::optional<std::string>()}, std::nullopt},
  };
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin();
  ASSERT_TRUE(tx) << tx.error().message();
  for (const auto& c : cases) {
    auto by_text = tx->query(c.text_sql);
    ASSERT_TRUE(by_text) << c.text_sql << ": " << by_text.error().message();
    ASSERT_EQ(by_text->size(), 1u) << c.text_sql;
    EXPECT_EQ(text((*by_text)[0][0]), text(c.want)) << c.text_sql;

    auto prepared = tx->query("SELECT ?", c.params);
    ASSERT_TRUE(prepared) << "prepared for " << c.text_sql << ": " << prepared.error().message();
    ASSERT_EQ(prepared->size(), 1u) << c.text_sql;
    EXPECT_EQ(text((*prepared)[0][0]), text(c.want)) << "prepared for " << c.text_sql;
  }
}

// Sends awkward contents in as parameters and reads them back twice, once by a text query for all
// rows and once by a prepared query per row. A fault in binding would show in both readings, one
// in fetching in only one of them.
TEST_F(MysqlServer, ValuesRoundTripUnchanged) {
  const std::string quotes_and_backslashes =
      "O'Brien said \"hi\" \\ and \\\\n \\' \\\" '' ; DROP TABLE t; -- %_ \\0";
  // The explicit length is needed because the text contains a NUL, at which a plain C string would
  // end. Ten bytes are the nine characters written plus the literal's closing NUL, so the value
  // has a zero byte inside and another at its end.
  std::string control("a\0b\nc\r\td\x1a", 10);
  std::string long_text;  // past the 64 KiB of a TEXT column and any first read buffer
  // Each piece carries its own number, so a chunk that was lost, repeated or moved while reading
  // in parts would make the value differ, which a run of one repeated letter could hide.
  for (int i = 0; long_text.size() < 200 * 1024; ++i) long_text += fmt::format("{} \\'\" ", i);
  struct Case {
    int id;
    Field value;
  };
  const std::vector<Case> cases = {
      {1, quotes_and_backslashes}, {2, control},   {3, ""},
      {4, std::nullopt},           {5, long_text}, {6, std::string(65537, 'x')},
  };

  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin();
  ASSERT_TRUE(tx) << tx.error().message();
  // The column is longtext because the largest value, over 200 KiB, and the one of 65537 bytes
  // would not fit a TEXT column, which ends at 65535.
  ASSERT_TRUE(tx->exec("CREATE TABLE t (id int PRIMARY KEY, v longtext NULL)"));
  for (const auto& c : cases) {
    auto inserted = tx->exec("INSERT INTO t (id, v) VALUES (?, ?)", {c.id, Value(c.value)});
    ASSERT_TRUE(inserted) << c.id << ": " << inserted.error().message();
    EXPECT_EQ(*inserted, 1u) << c.id;
  }

  auto all = tx->query("SELECT id, v FROM t ORDER BY id");
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ((*all)[i][0], std::to_string(c.id));
    // Compared inside EXPECT_TRUE so that a failure prints the case and the number of bytes
    // received rather than two values of some 200 KiB.
    EXPECT_TRUE((*all)[i][1] == c.value) << "text query, case " << c.id << ": got "
                                         << ((*all)[i][1] ? (*all)[i][1]->size() : 0) << " bytes";

    auto one = tx->query("SELECT v FROM t WHERE id = ?", {c.id});
    ASSERT_TRUE(one) << c.id << ": " << one.error().message();
    ASSERT_EQ(one->size(), 1u) << c.id;
    EXPECT_TRUE((*one)[0][0] == c.value) << "prepared query, case " << c.id << ": got "
                                         << ((*one)[0][0] ? (*one)[0][0]->size() : 0) << " bytes";
  }

  // A long value made by the server, next to short ones in the same row.
  auto made = tx->query("SELECT 'a', REPEAT(?, ?), 'b'", {"xyz", 100000});
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_EQ(made->size(), 1u);
  EXPECT_EQ((*made)[0][0], "a");
  ASSERT_TRUE((*made)[0][1].has_value());
  // Three characters repeated 100000 times make 300000 bytes. With the check that no other
  // character occurs and the short columns on both sides, this shows that the long value neither
  // was cut short nor spilled into its neighbours.
  EXPECT_EQ((*made)[0][1]->size(), 300000u);
  EXPECT_EQ((*made)[0][1]->find_first_not_of("xyz"), std::string::npos);
  EXPECT_EQ((*made)[0][2], "b");
}

// Four ways for a transaction to go: the set-up one, one committed, one rolled back by a call, and
// one dropped while open. Only the rows 1 and 2 of the committed one may be left at the end.
TEST_F(MysqlServer, CommitPersistsAndRollbackDiscards) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  {
    auto setup = db->begin();
    ASSERT_TRUE(setup) << setup.error().message();
    // InnoDB is named because the rollbacks below need an engine with transactions; in a table
    // without them the rows 3 and 4 would stay whatever the test did.
    ASSERT_TRUE(setup->exec("CREATE TABLE t (id int PRIMARY KEY) ENGINE=InnoDB"));
    ASSERT_TRUE(setup->commit());
  }
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto n = tx->exec("INSERT INTO t VALUES (?), (?)", {1, 2});
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 2u);
    ASSERT_TRUE(tx->commit());
    // A commit ends the Tx for good. Later statements are answered with an error of the Tx itself,
    // and a second commit fails too, so row 9 must not turn up in the final list.
    EXPECT_FALSE(tx->is_open());
    auto late = tx->exec("INSERT INTO t VALUES (9)");
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "the transaction has already been committed or rolled back");
    EXPECT_FALSE(tx->commit());
  }
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->rollback());
  }
  {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(tx->exec("INSERT INTO t VALUES (4)"));
    // Dropped while open: rolled back.
  }
  // Read over a connection of its own, which sees only what was committed. GROUP_CONCAT folds the
  // table into one field, so a single comparison shows both missing and surplus rows.
  auto ids = run_once(dsn_, "SELECT GROUP_CONCAT(id ORDER BY id) FROM t");
  ASSERT_TRUE(ids) << ids.error().message();
  EXPECT_EQ((*ids)[0][0], "1,2");
}

TEST_F(MysqlServer, PoolReusesIdleConnectionsAndDropsBrokenOnes) {
  // The one second read timeout is what later cuts off the sleeping query. It applies to every
  // statement on these connections, so the others in this test have to answer within that time.
  auto db = DB::open(with_database(admin_dsn_, database_, "readTimeout=1s"));
  ASSERT_TRUE(db) << db.error().message();
  // CONNECTION_ID() is the server's number for the connection, which tells whether two
  // transactions ran on the same one. A failed query gives its error text in place of the number.
  auto connection_id = [](Tx& tx) -> std::string {
    auto r = tx.query("SELECT CONNECTION_ID()");
    return r ? *(*r)[0][0] : r.error().message();
  };

  auto first = db->begin();
  ASSERT_TRUE(first) << first.error().message();
  const std::string id = connection_id(*first);
  ASSERT_TRUE(first->commit());
  // The commit above has put the connection back, so this transaction should get it again. It then
  // stays open while the next one begins, which therefore has to run on a different connection.
  auto again = db->begin();
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(connection_id(*again), id) << "the idle connection was not reused";
  auto beside = db->begin();
  ASSERT_TRUE(beside) << beside.error().message();
  EXPECT_NE(connection_id(*beside), id) << "two open transactions share a connection";
  ASSERT_TRUE(beside->commit());

  // The read timeout cuts the connection off; it must not come back from the pool.
  const auto start = std::chrono::steady_clock::now();
  auto slow = again->query("SELECT SLEEP(5)");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(slow);
  // 2013 is the client library's number for a connection lost during a query. The server is still
  // sleeping at that point, so the answer could arrive later and be taken for that of another
  // statement, which is why the connection must not be reused.
  EXPECT_EQ(error_number(slow.error()), 2013) << slow.error().message();
  EXPECT_TRUE(slow.error().message().starts_with("Error 2013 (HY000): Lost connection"))
      << slow.error().message();
  // Wide enough for a slow machine, yet below the five seconds of the SLEEP, so that waiting for
  // the query to end would fail.
  EXPECT_LT(took, 4s);
  // The commit cannot reach the server over the lost connection and reports that, but the
  // transaction counts as ended all the same.
  EXPECT_FALSE(again->commit());
  EXPECT_FALSE(again->is_open());

  // Both transactions are kept open in the vector. The pool may serve the first from the idle
  // connection that the transaction beside it gave back, so a second one is begun to make the pool
  // go further, where a broken connection it had kept would appear.
  std::vector<Tx> open;
  for (int i = 0; i < 2; ++i) {
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    EXPECT_NE(connection_id(*tx), id) << "the broken connection came back";
    open.push_back(std::move(*tx));
  }
}

TEST_F(MysqlServer, TcpAndUnixReachTheServerEachTheirWay) {
  struct Case {
    std::string dsn;
    bool tcp;
  };
  // The first case matters most: the client library takes the host name localhost to mean the Unix
  // socket unless the protocol is set. The server's own view of the client, read from its process
  // list, shows which way was really used.
  const std::vector<Case> cases = {
      {fmt::format("corvale:corvale@tcp(localhost:{})/{}", port_, database_), true},
      {fmt::format("corvale:corvale@tcp(127.0.0.1:{})/{}", port_, database_), true},
      {fmt::format("corvale:corvale@unix({})/{}", socket_, database_), false},
  };
  for (const auto& c : cases) {
    auto r = run_once(c.dsn,
                      "SELECT HOST, DB, DATABASE(), @@character_set_client, "
                      "@@character_set_connection, @@character_set_results "
                      "FROM information_schema.PROCESSLIST WHERE ID = CONNECTION_ID()");
    ASSERT_TRUE(r) << c.dsn << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u) << c.dsn;
    const Row& row = (*r)[0];
    // The server names a TCP client by address and port, a socket client "localhost".
    if (c.tcp) {
      EXPECT_TRUE(row[0]->starts_with("127.0.0.1:")) << c.dsn << ": host " << text(row[0]);
    } else {
      EXPECT_EQ(row[0], "localhost") << c.dsn;
    }
    EXPECT_EQ(row[1], database_) << c.dsn;
    EXPECT_EQ(row[2], database_) << c.dsn;
    // Columns 3 to 5 are the character sets for the client, the connection and the results. All
    // three must agree, or the server would convert text on its way in or out.
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(row[i], "utf8mb4") << c.dsn << " column " << i;
  }
}

TEST_F(MysqlServer, ConnectionFailuresKeepTheClientAndServerWording) {
  const int free_port = unused_port();
  ASSERT_GT(free_port, 0);
  struct Case {
    std::string dsn;
    int number;
    std::string message;  // the whole message, or its start when it ends in "..."
  };
  // Numbers 1045 and 1049 come from the server, which was reached and refused the login or the
  // database. Number 2002 comes from the client library, which found nobody at the address. The
  // refused TCP case ends in dots because the rest of the text depends on the system.
  const std::vector<Case> cases = {
      {fmt::format("corvale:wrong@tcp(127.0.0.1:{})/{}", port_, database_), 1045,
       "Error 1045 (28000): Access denied for user 'corvale'@'127.0.0.1' (using password: YES)"},
      {fmt::format("nobody@unix({})/{}", socket_, database_), 1045,
       "Error 1045 (28000): Access denied for user 'nobody'@'localhost' (using password: NO)"},
      {fmt::format("corvale:corvale@tcp(127.0.0.1:{})/{}_missing", port_, database_), 1049,
       fmt::format("Error 1049 (42000): Unknown database '{}_missing'", database_)},
      {fmt::format("corvale:corvale@tcp(127.0.0.1:{})/{}?timeout=2s", free_port, database_), 2002,
       "Error 2002 (HY000): Can't connect to server on '127.0.0.1' (..."},
      {fmt::format("corvale:corvale@unix({}/none.sock)/{}", dir_, database_), 2002,
       fmt::format("Error 2002 (HY000): Can't connect to local server through socket "
                   "'{}/none.sock' (2)",
                   dir_)},
  };
  for (const auto& c : cases) {
    // Opening succeeds even for these strings, since it contacts no server. The failure belongs to
    // begin(), which makes the first connection.
    auto db = DB::open(c.dsn);
    ASSERT_TRUE(db) << c.dsn << ": " << db.error().message();
    auto tx = db->begin();
    ASSERT_FALSE(tx) << c.dsn;
    if (c.message.ends_with("...")) {
      // Drops the three dots from the expected text and compares the rest as a prefix.
      EXPECT_TRUE(tx.error().message().starts_with(c.message.substr(0, c.message.size() - 3)))
          << c.dsn << ": " << tx.error().message();
    } else {
      EXPECT_EQ(tx.error().message(), c.message) << c.dsn;
    }
    EXPECT_EQ(error_number(tx.error()), c.number) << c.dsn;
  }
}

// With failover hosts, the first address that answers is taken, in order; a server that is no
// cluster node counts as ready; when none answers, the first address's failure is the error.
TEST_F(MysqlServer, FailoverHostsAreTriedInOrder) {
  const int dead = unused_port();
  ASSERT_GT(dead, 0);
  const std::string live = "127.0.0.1:" + port_;
  const std::string down = "127.0.0.1:" + std::to_string(dead);
  // Gives the port of the server that answered, or a text describing the step that failed. Each
  // outcome is thus one string, and an unexpected failure appears in the message of the
  // comparison.
  const auto port_of = [&](const std::string& address, const std::string& failover) -> std::string {
    auto db = DB::open(fmt::format("corvale:corvale@tcp({})/{}?timeout=2s&failoverHosts={}",
                                   address, database_, failover));
    if (!db) return "open: " + db.error().message();
    auto tx = db->begin();
    if (!tx) return fmt::format("error {}: {}", error_number(tx.error()), tx.error().message());
    auto r = tx->query("SELECT @@port", {});
    if (!r) return "query: " + r.error().message();
    return (*r)[0][0].value_or("NULL");
  };
  // The first address and the first failover host are both dead here, so the server is reached
  // only if the search goes on past a failed failover host. The next check has the live address in
  // front, and the dead one behind it must do no harm.
  EXPECT_EQ(port_of(down, down + "," + live), port_);
  EXPECT_EQ(port_of(live, down), port_);
  const std::string none = port_of(down, down);
  EXPECT_TRUE(
      none.starts_with("error 2002: Error 2002 (HY000): Can't connect to server on '127.0.0.1'"))
      << none;
}

TEST_F(MysqlServer, StatementErrorsKeepTheServerWordingAndTheTransactionGoesOn) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin();
  ASSERT_TRUE(tx) << tx.error().message();
  struct Case {
    std::string sql;
    std::vector<Value> params;
    int number;
    std::string message;
  };
  const std::string missing =
      fmt::format("Error 1146 (42S02): Table '{}.nosuch' doesn't exist", database_);
  // The same missing table is met by a text query and by a prepared one, and the wording must not
  // differ. The last two cases are caught by comparing the placeholder count with the parameters
  // given, so they carry no server number and error_number() gives 0.
  const std::vector<Case> cases = {
      {"SELECT * FROM nosuch", {}, 1146, missing},
      {"SELECT * FROM nosuch WHERE id = ?", {1}, 1146, missing},
      {"DELETE FROM nosuch", {}, 1146, missing},
      {"SELECT ?, ?", {1}, 0, "statement has 2 placeholders but 1 parameter was given"},
      {"SELECT 1", {1, 2}, 0, "statement has 0 placeholders but 2 parameters were given"},
  };
  for (const auto& c : cases) {
    auto r = tx->query(c.sql, c.params);
    ASSERT_FALSE(r) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
    EXPECT_EQ(error_number(r.error()), c.number) << c.sql;
    // A failed statement must leave neither the connection out of step nor the transaction closed.
    // A leftover answer would be read here in place of the 7.
    auto still = tx->query("SELECT 7");
    ASSERT_TRUE(still) << "after " << c.sql << ": " << still.error().message();
    EXPECT_EQ((*still)[0][0], "7");
  }
  EXPECT_TRUE(tx->commit());
}

TEST_F(MysqlServer, RowsGiveValuesByIndexAndByName) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin();
  ASSERT_TRUE(tx) << tx.error().message();
  auto by_text = tx->query("SELECT 1 AS a, NULL AS b, 'x' AS C");
  auto prepared = tx->query("SELECT ? AS a, ? AS b, ? AS C", {1, kNull, "x"});
  // The same checks run over both results, so a difference between the text path and the prepared
  // path in column names, NULLs or lookups would be reported with the name of the path.
  for (auto* r : {&by_text, &prepared}) {
    const char* kind = r == &by_text ? "text" : "prepared";
    ASSERT_TRUE(*r) << kind << ": " << (*r).error().message();
    const Result& result = **r;
    EXPECT_EQ(result.columns(), (std::vector<std::string>{"a", "b", "C"})) << kind;
    // The column was named with a capital C, so finding it as "c" shows that names are matched
    // without regard to case. The lookup of "B" below does the same in the other direction.
    EXPECT_EQ(result.column_index("c"), 2u) << kind;
    ASSERT_EQ(result.size(), 1u) << kind;
    const Row& row = result[0];
    ASSERT_EQ(row.size(), 3u) << kind;
    EXPECT_EQ(row[0], "1") << kind;
    EXPECT_EQ(row[1], std::nullopt) << kind;
    EXPECT_EQ(text(row.get("c")), "\"x\"") << kind;
    EXPECT_EQ(text(row.get("B")), "NULL") << kind;
    auto missing = row.get("d");
    ASSERT_FALSE(missing) << kind;
    EXPECT_EQ(missing.error().message(), "no column \"d\" in the result") << kind;
  }
  // DO evaluates an expression and returns no result set, which has to be a successful, empty
  // Result without columns and not an error.
  auto rowless = tx->query("DO ?", {1});
  ASSERT_TRUE(rowless) << rowless.error().message();
  EXPECT_TRUE(rowless->columns().empty());
  EXPECT_TRUE(rowless->empty());
  auto counted = tx->exec("SELECT 1 UNION SELECT 2 UNION SELECT 3");
  ASSERT_TRUE(counted) << counted.error().message();
  // For a statement that returns rows, the affected count is the number of rows: three here,
  // although exec() throws the rows themselves away.
  EXPECT_EQ(*counted, 3u);
}

// One general-log line: "[<date> <time>]\t<spaces><thread> <command>\t<argument>".
struct LogEntry {
  std::string command, argument;
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Picks the entries of one connection out of a log that other tests may be writing to as well. A
// line such as "[time]", tab, "  12 Query", tab, "DO 2" gives the command Query and the argument
// DO 2 for thread 12. Lines that do not fit this form, such as the later lines of a statement with
// line breaks, are passed over.
std::vector<LogEntry> log_entries(const std::string& path, const std::string& thread) {
  std::ifstream in(path);
  std::vector<LogEntry> entries;
  std::string s;
  while (std::getline(in, s)) {
    std::string_view line = s;
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    line.remove_prefix(tab + 1);
    // When nothing but blanks is left, the search gives npos, and min() limits the removal to the
    // length of the line; removing more than that would be undefined.
    line.remove_prefix(std::min(line.find_first_not_of(" \t"), line.size()));
    const auto space = line.find(' ');
    if (space == std::string_view::npos || line.substr(0, space) != thread) continue;
    line.remove_prefix(space + 1);
    // The command ends at the tab and not at the next space, because a command can be two words,
    // as in "Close stmt".
    const auto tab2 = line.find('\t');
    if (tab2 == std::string_view::npos) continue;
    entries.push_back({std::string(line.substr(0, tab2)), std::string(line.substr(tab2 + 1))});
  }
  return entries;
}

TEST_F(MysqlServer, GeneralLogShowsPreparedAndTextStatements) {
  auto before = run_once(admin_dsn_, "SELECT @@general_log, @@general_log_file");
  ASSERT_TRUE(before) << before.error().message();
  // When the server already keeps a query log (the test script starts it so, and other tests
  // read it meanwhile), read that one; otherwise point a log of our own at a file for a moment.
  const bool logging = (*before)[0][0] == "1";
  const std::string log_path =
      logging ? *(*before)[0][1] : fmt::format("{}/{}.log", dir_, database_);
  if (!logging) {
    // The file is named before the log is switched on, so that nothing is written to the
    // previously set file in between.
    ASSERT_TRUE(run_once(admin_dsn_, "SET GLOBAL general_log_file = ?", {log_path}));
    ASSERT_TRUE(run_once(admin_dsn_, "SET GLOBAL general_log = 1"));
  }

  // The inner block ends the transaction and the DB before the log is read. Destroying the DB
  // closes its idle connection, and that produces the Quit line awaited below; only the thread
  // number has to outlive the block.
  std::string thread;
  {
    auto db = DB::open(dsn_);
    ASSERT_TRUE(db) << db.error().message();
    auto tx = db->begin();
    ASSERT_TRUE(tx) << tx.error().message();
    auto id = tx->query("SELECT CONNECTION_ID()");
    ASSERT_TRUE(id) << id.error().message();
    thread = *(*id)[0][0];
    ASSERT_TRUE(tx->query("SELECT 'it''s'"));
    ASSERT_TRUE(tx->query("SELECT ?, ?", {"it's", kNull}));
    ASSERT_TRUE(tx->exec("DO ?", {1}));
    ASSERT_TRUE(tx->exec("DO 2"));
    ASSERT_TRUE(tx->commit());
  }

  if (!logging) {
    // Puts both settings back to what was read at the start, since they are global and would
    // otherwise affect the whole server.
    ASSERT_TRUE(run_once(admin_dsn_, "SET GLOBAL general_log = " + *(*before)[0][0]));
    ASSERT_TRUE(run_once(admin_dsn_, "SET GLOBAL general_log_file = ?", {(*before)[0][1]}));
  }

  // The server writes the connection's last line once it has seen the connection go.
  auto entries = log_entries(log_path, thread);
  // Waits up to 200 times 10 ms. Quit is the last thing a connection logs, so once it is there the
  // list is complete and can be compared as a whole.
  for (int i = 0; i < 200 && (entries.empty() || entries.back().command != "Quit"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    entries = log_entries(log_path, thread);
  }
  if (!logging) std::remove(log_path.c_str());
  ASSERT_FALSE(entries.empty()) << "no line of thread " << thread << " in " << log_path;
  EXPECT_EQ(entries[0].command, "Connect");
  EXPECT_EQ(entries[0].argument, fmt::format("corvale@127.0.0.1 on {} using TCP/IP", database_));
  // The full sequence shows what goes over the wire. Statements without parameters are one Query
  // each, while those with parameters take a Prepare, an Execute and a Close, so query() and
  // exec() keep no prepared statement. On Execute the server logs the values filled in, quoting
  // them in its own manner, hence the backslash in place of the doubled quote.
  const std::vector<LogEntry> want = {
      {"Connect", fmt::format("corvale@127.0.0.1 on {} using TCP/IP", database_)},
      {"Query", "START TRANSACTION"},
      {"Query", "SELECT CONNECTION_ID()"},
      {"Query", "SELECT 'it''s'"},
      {"Prepare", "SELECT ?, ?"},
      {"Execute", "SELECT 'it\\'s', NULL"},
      {"Close stmt", ""},
      {"Prepare", "DO ?"},
      {"Execute", "DO 1"},
      {"Close stmt", ""},
      {"Query", "DO 2"},
      {"Query", "COMMIT"},
      {"Quit", ""},
  };
  std::ostringstream got;
  for (const auto& e : entries) got << "\n  " << e.command << "\t" << e.argument;
  EXPECT_EQ(entries, want) << "log of thread " << thread << ":" << got.str();
}

TEST_F(MysqlServer, EveryConnectionHasTheSessionSetUp) {
  auto cfg = parse_dsn(dsn_);
  ASSERT_TRUE(cfg) << cfg.error().message();
  cfg->sql_mode = "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION";
  cfg->lock_wait_timeout = 3s;
  // The settings are copied into the DB, so the mode can be changed further down and used for a
  // second DB without touching this one.
  auto db = DB::open(*cfg);
  ASSERT_TRUE(db) << db.error().message();
  // Two transactions at once hold two connections.
  auto a = db->begin();
  ASSERT_TRUE(a) << a.error().message();
  auto b = db->begin();
  ASSERT_TRUE(b) << b.error().message();
  for (Tx* tx : {&*a, &*b}) {
    auto r = tx->query(
        "SELECT @@SESSION.sql_mode, @@SESSION.lock_wait_timeout, "
        "@@SESSION.innodb_lock_wait_timeout, CONNECTION_ID()");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ((*r)[0][0], "STRICT_ALL_TABLES,NO_ENGINE_SUBSTITUTION") << text((*r)[0][3]);
    EXPECT_EQ((*r)[0][1], "3");
    EXPECT_EQ((*r)[0][2], "3");
  }
  EXPECT_TRUE(a->commit());
  EXPECT_TRUE(b->commit());

  // A session the server refuses fails the connection with the server's wording.
  cfg->sql_mode = "NO_SUCH_MODE";
  auto refused = DB::open(*cfg);
  ASSERT_TRUE(refused) << refused.error().message();
  auto tx = refused->begin();
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(),
            "Error 1231 (42000): Variable 'sql_mode' can't be set to the value of 'NO_SUCH_MODE'");
}

// A statement waiting for a lock that another session holds fails once the lock wait of the
// connection string has passed, with the server's own error.
TEST_F(MysqlServer, LockWaitEndsWithTheServerError) {
  ASSERT_TRUE(run_once(dsn_, "CREATE TABLE held (id INT PRIMARY KEY, v INT)"));
  ASSERT_TRUE(run_once(dsn_, "INSERT INTO held VALUES (1, 1)"));
  struct Case {
    std::string lock, holder, waiter;
  };
  // The two waits are governed by different server variables. A SELECT in an open transaction
  // keeps a metadata lock on the table, and the ALTER waits for it under lock_wait_timeout. The
  // row locked with FOR UPDATE makes the UPDATE wait under innodb_lock_wait_timeout. Setting just
  // one of them would leave the other case waiting far longer.
  const std::vector<Case> cases = {
      {"table metadata lock", "SELECT * FROM held", "ALTER TABLE held ADD COLUMN w INT NULL"},
      {"row lock", "SELECT * FROM held WHERE id = 1 FOR UPDATE",
       "UPDATE held SET v = 2 WHERE id = 1"},
  };
  // Holder and waiter come from separate DBs because only the waiter's connections should have the
  // short lock wait.
  auto holding = DB::open(dsn_);
  ASSERT_TRUE(holding) << holding.error().message();
  auto waiting = DB::open(with_database(admin_dsn_, database_, "lockWaitTimeout=1s"));
  ASSERT_TRUE(waiting) << waiting.error().message();
  for (const auto& c : cases) {
    auto holder = holding->begin();
    ASSERT_TRUE(holder) << holder.error().message();
    ASSERT_TRUE(holder->query(c.holder)) << c.lock;
    auto waiter = waiting->begin();
    ASSERT_TRUE(waiter) << waiter.error().message();
    auto r = waiter->exec(c.waiter);
    ASSERT_FALSE(r) << c.lock << ": the statement did not wait";
    EXPECT_EQ(r.error().message(),
              "Error 1205 (HY000): Lock wait timeout exceeded; try restarting transaction")
        << c.lock;
    // The timeout ended the statement but not the transaction, so it is still there to roll back.
    // The holder ends last, which frees its lock before the next case starts.
    EXPECT_TRUE(waiter->rollback()) << c.lock;
    EXPECT_TRUE(holder->commit()) << c.lock;
  }
}

TEST_F(MysqlServer, TlsParameterDecidesOverTls) {
  auto have = run_once(admin_dsn_, "SELECT @@have_ssl");
  ASSERT_TRUE(have) << have.error().message();
  // Whether the server offers TLS decides what two of the modes should do, so the expectations are
  // worked out from its answer instead of being fixed.
  const bool server_tls = (*have)[0][0] == "YES";
  struct Case {
    std::string tls;
    bool connects, encrypted;
  };
  // "preferred" connects either way and encrypts when the server can. "skip-verify" insists on
  // encryption, so it connects only to a server with TLS, but accepts any certificate.
  std::vector<Case> cases = {
      {"false", true, false},
      {"preferred", true, server_tls},
      {"skip-verify", server_tls, true},
  };
  // A test server's certificate is its own, so verifying it fails.
  cases.push_back({"true", false, true});
  for (const auto& c : cases) {
    const auto dsn = with_database(admin_dsn_, database_, "tls=" + c.tls);
    auto r = run_once(dsn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    if (!c.connects) {
      ASSERT_FALSE(r) << c.tls << " connected, server TLS " << server_tls;
      // 2026 is the client library's number for a failed TLS connection. It covers both a
      // certificate that does not verify and a server without TLS, so one check serves every case
      // that must not connect.
      EXPECT_EQ(error_number(r.error()), 2026) << c.tls << ": " << r.error().message();
      continue;
    }
    ASSERT_TRUE(r) << c.tls << ": " << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    // The session's cipher name is empty on an unencrypted connection, which makes it the server's
    // own statement of whether TLS is in use.
    EXPECT_EQ(!(*r)[0][1].value_or("").empty(), c.encrypted)
        << c.tls << ": cipher " << text((*r)[0][1]) << ", server TLS " << server_tls;
  }
}

TEST_F(MysqlServer, CloseStopsNewTransactionsButNotOpenOnes) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto tx = db->begin();
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_TRUE(db->close());
  // The second close finds the pool closed already and must still report success, as the
  // destructor will close once more.
  EXPECT_TRUE(db->close());
  auto after = db->begin();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "the database is closed");
  // The open transaction holds its connection itself, so closing the pool does not take it away.
  // The statement and the commit both have to go through.
  auto r = tx->query("SELECT 1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(tx->commit());
}

// Reads every row of `statement` as text ("NULL" for NULL), the column types as declared.
std::vector<std::vector<std::string>> typed_rows(Session& s, const Statement& statement,
                                                 const std::vector<Param>& params = {}) {
  std::vector<std::vector<std::string>> rows;
  // Called once for each row while its values lie in buffers that the next row may overwrite, so
  // everything is copied into strings before it returns. NULL is tested first, because the typed
  // getters are only for columns that hold a value.
  auto read = [&](const RowView& row) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (row.is_null(i)) {
        out.push_back("NULL");
        continue;
      }
      switch (statement.columns[i]) {
        case ColumnType::kInt64:
          out.push_back(std::to_string(row.int64(i)));
          break;
        case ColumnType::kInt32:
          out.push_back(std::to_string(row.int32(i)));
          break;
        case ColumnType::kBool:
          out.push_back(row.boolean(i) ? "true" : "false");
          break;
        case ColumnType::kText:
          out.emplace_back(row.text(i));
          break;
        case ColumnType::kTime:
          out.push_back(std::to_string(row.time(i).time_since_epoch().count()));
          break;
      }
    }
    rows.push_back(std::move(out));
  };
  auto r = s.run(statement, params, read);
  // A non-fatal check, since the fatal ones need a function that returns nothing. After a failure
  // the caller gets the rows read up to then, which may be none.
  EXPECT_TRUE(r) << statement.sql << ": " << r.error().message();
  return rows;
}

TEST_F(MysqlServer, TypedStatementsBindEveryKindOfValueAndReadEveryColumnType) {
  auto cfg = parse_dsn(dsn_);
  ASSERT_TRUE(cfg);
  // A timestamp column is converted between the session's time zone and UTC on the way in and out.
  // With the session at UTC the results do not depend on the zone of the server's machine.
  cfg->time_zone = "+00:00";
  auto db = DB::open(*cfg);
  ASSERT_TRUE(db) << db.error().message();
  auto s = db->session();
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(
      s->run({"CREATE TABLE t (id bigint AUTO_INCREMENT PRIMARY KEY, i int NULL, b boolean NULL, "
              "v varchar(255) NULL, l longtext NULL, ts timestamp NULL)",
              {}},
             {}));
  const Statement insert{"INSERT INTO t (i, b, v, l, ts) VALUES (?, ?, ?, ?, ?)", {}};
  const std::string long_text(100000, 'L'), medium(1000, 'm');
  const Seconds t{std::chrono::seconds(1766394218)};
  struct Row {
    std::vector<Param> params;
    std::vector<std::string> want;
  };
  // The sizes go up and down on purpose: the longtext column holds 1000 bytes, then NULL, then
  // 100000, then five. A length or NULL mark left over from the row before would show. The third
  // row has an empty text with a valid pointer, which must not become NULL, and the fourth a text
  // with a zero byte inside.
  const std::vector<Row> rows = {
      {{std::int32_t{-7}, true, "it's", medium, t},
       {"1", "-7", "true", "it's", medium, "1766394218"}},
      {{{}, {}, {}, {}, {}}, {"2", "NULL", "NULL", "NULL", "NULL", "NULL"}},
      {{2147483647, false, std::string_view("", 0), long_text, Seconds{}},
       {"3", "2147483647", "false", "", long_text, "0"}},
      {{0, false, std::string_view("a\0b", 3), "short", t},
       {"4", "0", "false", std::string("a\0b", 3), "short", "1766394218"}},
  };
  std::uint64_t id = 0;
  for (const auto& row : rows) {
    auto r = s->run(insert, row.params);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->affected, 1u);
    // The table is new and numbers its rows itself, so the four inserts must report 1, 2, 3 and 4.
    // The statement is the same each time and is bound afresh with values of other lengths and
    // with NULLs.
    EXPECT_EQ(r->insert_id, ++id);
  }
  const Statement select{"SELECT id, i, b, v, l, ts FROM t ORDER BY id",
                         {ColumnType::kInt64, ColumnType::kInt32, ColumnType::kBool,
                          ColumnType::kText, ColumnType::kText, ColumnType::kTime}};
  // Twice: the second run reads into the buffers that the first one grew.
  for (int round = 0; round < 2; ++round) {
    const auto got = typed_rows(*s, select);
    ASSERT_EQ(got.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(got[i], rows[i].want) << "row " << i;
  }
  // The zero date the epoch was stored as; the instant the server keeps for the time.
  EXPECT_EQ(typed_rows(*s,
                       {"SELECT CAST(ts AS CHAR), UNIX_TIMESTAMP(ts) FROM t WHERE id = ?",
                        {ColumnType::kText, ColumnType::kInt64}},
                       {std::int64_t{3}}),
            (std::vector<std::vector<std::string>>{{"0000-00-00 00:00:00", "0"}}));
  EXPECT_EQ(typed_rows(*s, {"SELECT UNIX_TIMESTAMP(ts) FROM t WHERE id = 1", {ColumnType::kInt64}}),
            (std::vector<std::vector<std::string>>{{"1766394218"}}));

  struct Bad {
    Statement statement;
    std::vector<Param> params;
    std::string message;
  };
  // The first two mistakes are mismatched counts, between the columns declared and returned and
  // between placeholders and parameters; the third is refused by the server. The sink could not
  // read a row properly if the declared columns did not match it.
  const std::vector<Bad> bad = {
      {{"SELECT 1, 2", {ColumnType::kInt64}},
       {},
       "statement has 2 result columns but 1 was declared"},
      {{"SELECT ?", {ColumnType::kInt64}},
       {},
       "statement has 1 placeholders but 0 parameters were given"},
      {{"SELECT nope FROM t", {ColumnType::kInt64}},
       {},
       "Error 1054 (42S22): Unknown column 'nope'"},
  };
  for (const auto& b : bad) {
    auto r = s->run(b.statement, b.params);
    ASSERT_FALSE(r) << b.statement.sql;
    // The server's own words after the column name vary with its version.
    EXPECT_TRUE(r.error().message().starts_with(b.message)) << r.error().message();
  }
  // The session goes on after those.
  EXPECT_EQ(typed_rows(*s, {"SELECT COUNT(*) FROM t", {ColumnType::kInt64}}),
            (std::vector<std::vector<std::string>>{{"4"}}));
}

TEST_F(MysqlServer, KeptStatementsAreBoundedAndStillRunAfterBeingClosed) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db);
  auto s = db->session();
  ASSERT_TRUE(s) << s.error().message();
  std::vector<Statement> statements;
  // The number is part of the text, so these are 100 different statements for a connection that
  // keeps 64. Adding it to the bound 1000 gives each its own result, 1000 + i, so running the
  // wrong kept statement would be noticed.
  for (int i = 0; i < 100; ++i)
    statements.push_back({fmt::format("SELECT ? + {}", i), {ColumnType::kInt64}});
  // Going round 100 texts in the same order with room for 64 is the worst case for closing the
  // least recently used: a text is closed before its turn comes again. The first round prepares
  // 100 and closes 36, and the second has to prepare all 100 once more.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(typed_rows(*s, statements[i], {std::int64_t{1000}}),
                (std::vector<std::vector<std::string>>{{std::to_string(1000 + i)}}));
    }
  }
  // What the connection keeps: the statements it prepared less those it closed.
  const auto counts = typed_rows(
      *s, {"SELECT VARIABLE_VALUE FROM information_schema.SESSION_STATUS WHERE "
           "VARIABLE_NAME IN ('COM_STMT_CLOSE', 'COM_STMT_PREPARE') ORDER BY VARIABLE_NAME",
           {ColumnType::kInt64}});
  ASSERT_EQ(counts.size(), 2u);
  // Sorted by name, the closes come first and the prepares second. The counting statement is
  // prepared as well, which makes 201 prepared and 137 closed by the time it runs, and the
  // difference is the limit of 64.
  EXPECT_EQ(std::stoll(counts[1][0]) - std::stoll(counts[0][0]), 64);
  EXPECT_GT(std::stoll(counts[1][0]), 100) << "every text is prepared again after it was closed";
}

TEST_F(MysqlServer, AnIdleConnectionThatTheServerClosedIsNotHandedOutAgain) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db);
  const Statement id_of{"SELECT CONNECTION_ID()", {ColumnType::kInt64}};
  std::string first;
  {
    auto s = db->session();
    ASSERT_TRUE(s) << s.error().message();
    // The session ends with the block, which returns its connection to the pool. The kill below
    // thus hits an idle connection, which the pool has no call to tell it about.
    first = typed_rows(*s, id_of).at(0).at(0);
  }
  ASSERT_TRUE(run_once(admin_dsn_, "KILL " + first));
  // The server closes the socket once the connection is gone from its list.
  for (int i = 0; i < 200; ++i) {
    // The loop waits because KILL returns before the connection is gone. Asking for a session too
    // early could find the socket still open and would test nothing.
    auto r = run_once(admin_dsn_,
                      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + first);
    ASSERT_TRUE(r);
    if ((*r)[0][0] == "0") break;
    std::this_thread::sleep_for(10ms);
  }
  auto s = db->session();
  ASSERT_TRUE(s) << s.error().message();
  // Not idempotent, so never sent twice: it must meet a live connection the first time.
  auto done = s->run({"DO 1", {}}, {});
  ASSERT_TRUE(done) << done.error().message();
  // A different number shows that the pool passed over the dead connection and made a new one,
  // rather than the old one having survived the kill.
  EXPECT_NE(typed_rows(*s, id_of).at(0).at(0), first);
}

}  // namespace
}  // namespace corvale::mysql

namespace corvale::mysql {
namespace {

// A statement whose rows stop coming because the server ended it (here a KILL QUERY from another
// connection while the rows are read) fails with the server's own number and text, which the
// client library leaves on the connection rather than on the statement.
TEST_F(MysqlServer, AnErrorMetWhileRowsAreReadKeepsTheServersNumberAndText) {
  auto db = DB::open(dsn_);
  ASSERT_TRUE(db) << db.error().message();
  auto s = db->session();
  ASSERT_TRUE(s) << s.error().message();
  std::int64_t id = 0;
  // The number is stored outside the callback because the kill needs it later, while this session
  // is busy sending rows and cannot be asked.
  auto read_id = [&](const RowView& row) { id = row.int64(0); };
  ASSERT_TRUE(s->run({"SELECT CONNECTION_ID()", {ColumnType::kInt64}}, {}, read_id));
  // Rows that the server makes one at a time, slowly, each larger than its network buffer so
  // that it goes out at once: the kill arrives among them.
  const Statement slow{
      "SELECT seq, REPEAT('x', 40000), SLEEP(0.05) FROM seq_1_to_200 WHERE seq > ?",
      {ColumnType::kInt64, ColumnType::kText, ColumnType::kInt64}};
  std::size_t rows = 0;
  bool killed = false;
  auto kill = [&](const RowView&) {
    // True at the second row, when the count before the increment is 1. By then rows are already
    // flowing, so the error has to turn up in fetching and not in executing. The kill goes over
    // another connection, as this one is in the middle of its result.
    if (rows++ == 1) killed = run_once(admin_dsn_, fmt::format("KILL QUERY {}", id)).has_value();
  };
  const std::array<Param, 1> params{std::int64_t{0}};
  auto r = s->run(slow, params, kill);
  // Checked before the result, so that a kill that could not be sent is reported as such and not
  // as a statement that failed to fail.
  ASSERT_TRUE(killed);
  ASSERT_FALSE(r) << "all the rows came";
  EXPECT_EQ(error_number(r.error()), 1317) << r.error().message();
  EXPECT_EQ(r.error().message(), "Error 1317 (70100): Query execution was interrupted");
  // The connection goes on, the statement too.
  rows = 0;
  ASSERT_TRUE(s->run({"SELECT CONNECTION_ID()", {ColumnType::kInt64}}, {}, read_id));
  // Only the number 200 lies above 199, so a single row comes. With the row count back at 0 the
  // callback does not reach its second row, and no kill is sent this time.
  const std::array<Param, 1> last{std::int64_t{199}};
  auto again = s->run(slow, last, kill);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->rows, 1u);
}

}  // namespace
}  // namespace corvale::mysql
