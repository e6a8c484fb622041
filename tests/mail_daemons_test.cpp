// The mail daemons' harness against a small table of its own: Postfix's look-ups and
// configuration checks, and a private Dovecot signing in one Argon2id and one SHA512-CRYPT user,
// so that a test of corvale's files that passes or fails does so for its files.
#include "tests/mail_daemons.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "lib/auth/password.hpp"

namespace corvale::testing {
namespace {

// An unset variable becomes an empty string, because building a std::string from getenv's null
// pointer would be undefined behaviour.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : v;
}

// A database holding one table of users, reached over TCP as the test server's user.
class MailDaemons : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one database and one table. Rows stay behind from
  // one test to the next, which is why a test that depends on the rows calls Users first.
  static void SetUpTestSuite() {
    database_ = unique_name("mail_daemons_test");
    fresh_database(database_);  // throws without the test server (scripts/test starts it)
    admin_sql("CREATE TABLE `" + database_ +
              "`.users (name VARCHAR(255) PRIMARY KEY, password VARCHAR(255) NOT NULL, "
              "home VARCHAR(255) NOT NULL, uid INT NOT NULL, gid INT NOT NULL, quota BIGINT NOT "
              "NULL)");
  }
  static void TearDownTestSuite() { admin_sql("DROP DATABASE IF EXISTS `" + database_ + "`"); }

  // Table and DovecotSql put this text into their files as it is. With the variable unset, the
  // hosts line would end at its colon.
  static std::string Port() { return Env("CORVALE_TEST_MYSQL_PORT"); }

  // Replaces the users with `rows` ("name", "password", "home", uid, gid, quota).
  static void Users(const std::string& rows) {
    // The DELETE goes first, so that a name used by an earlier test does not collide with the
    // primary key. The rows enter the statement verbatim: the caller brings the parentheses,
    // quotes and any escaping.
    admin_sql("DELETE FROM `" + database_ + "`.users; INSERT INTO `" + database_ +
              "`.users VALUES " + rows);
  }

  // A Postfix mysql table over the users, with `password` for the database login.
  static std::string Table(const std::string& query, const std::string& password = "corvale") {
    // The query is copied unchanged. %s is where Postfix puts the key, and the quotes around it
    // have to come from the caller's query.
    return "hosts = inet:127.0.0.1:" + Port() + "\nuser = corvale\npassword = " + password +
           "\ndbname = " + database_ + "\nquery = " + query + "\n";
  }

  // One file serves sign-in, user look-up and listing. The default scheme applies to a stored hash
  // with no {SCHEME} in front. CONCAT builds the quota rule from the number, so 1048576 becomes
  // "*:bytes=1048576".
  static std::string DovecotSql(const std::string& password = "corvale") {
    return "driver = mysql\nconnect = host=127.0.0.1 port=" + Port() + " dbname=" + database_ +
           " user=corvale password=" + password +
           "\ndefault_pass_scheme = ARGON2ID\n"
           "password_query = SELECT name AS user, password FROM users WHERE name = '%u'\n"
           "user_query = SELECT home, uid, gid, CONCAT('*:bytes=', quota) AS quota_rule FROM "
           "users WHERE name = '%u'\n"
           "iterate_query = SELECT name AS user FROM users ORDER BY name\n";
  }

  // Both blocks name the same file: the passdb takes its password_query from there, the userdb its
  // user_query.
  static std::string Auth(const std::string& sql_file) {
    return "passdb {\n  driver = sql\n  args = " + sql_file +
           "\n}\nuserdb {\n  driver = sql\n  args = " + sql_file + "\n}\n";
  }

  // Set in SetUpTestSuite, before any test runs. The static helpers read it each time they build a
  // statement or a file.
  static inline std::string database_;
};

TEST_F(MailDaemons, PostmapFindsWhatTheTableHoldsAndMissesTheRest) {
  if (const auto missing = MissingPostfix(); !missing.empty()) GTEST_SKIP() << missing;
  Users(
      "('ann@example.com', 'x', '/m/ann', 5000, 5000, 0), "
      "('bob@example.com', 'x', '/m/bob', 5000, 5000, 0)");
  // Write returns the path of the file it made, which is then the table's name for Query.
  PostfixDir dir;
  const std::string table =
      dir.Write("homes.cf", Table("SELECT home FROM users WHERE name = '%s'"));
  EXPECT_EQ(dir.Query(table, "ann@example.com"), "/m/ann");
  // The table is also accepted with its type written in front.
  EXPECT_EQ(dir.Query("mysql:" + table, "BOB@Example.COM"), "/m/bob");  // folded, as Postfix does
  EXPECT_EQ(dir.Query(table, "carl@example.com"), std::nullopt);
  // One letter short of a stored address: the whole key has to match, not its beginning.
  EXPECT_EQ(dir.Query(table, "ann@example.co"), std::nullopt);
  // Several rows come back as one value.
  const std::string all = dir.Write("all.cf", Table("SELECT home FROM users WHERE '%s' = 'all' "
                                                    "ORDER BY name"));
  // With the key "all" the condition reads 'all' = 'all', which holds for every row. ORDER BY name
  // fixes the order of the joined homes.
  EXPECT_EQ(dir.Query(all, "all"), "/m/ann,/m/bob");
  EXPECT_EQ(PostmapQuery("inline:{a=b}", "a"), "b");
  EXPECT_EQ(PostmapQuery("inline:{a=b}", "c"), std::nullopt);

  // A table that cannot answer is not a key it lacks.
  const std::string broken[] = {
      dir.Write("login.cf", Table("SELECT home FROM users WHERE name = '%s'", "wrong")),
      dir.Write("syntax.cf", Table("SELECT home FROM users WHERE name = %s")),
      dir.Write("column.cf", Table("SELECT nothing FROM users WHERE name = '%s'")),
      dir.path() + "/absent.cf",
  };
  // The four fail at different points: a refused database login, SQL that does not parse because
  // the address stands there unquoted, a column the table lacks, and a file that does not exist.
  // Each has to throw, since std::nullopt would read as a key not found.
  for (const std::string& t : broken) {
    EXPECT_THROW(dir.Query(t, "ann@example.com"), DaemonError) << t;
  }
  // To postmap, a key of "-" means that the keys come from standard input, so it cannot be looked
  // up as a key and has to be an error.
  EXPECT_THROW(dir.Query(table, "-"), DaemonError);
}

TEST_F(MailDaemons, PostconfWarnsOfBadParametersAndNotOfAGoodMainCf) {
  if (const auto missing = MissingPostfix(); !missing.empty()) GTEST_SKIP() << missing;
  const std::map<std::string, std::string> tables = {
      {"homes.cf", Table("SELECT home FROM users WHERE name = '%s'")}};
  const std::string good =
      "virtual_mailbox_domains = example.com\n"
      "virtual_mailbox_maps = proxy:mysql:$config_directory/homes.cf\n"
      "virtual_mailbox_base = /var/vmail\n"
      "virtual_minimum_uid = 100\n";
  const PostconfReport ok = PostconfCheck(good, tables);
  EXPECT_TRUE(ok.problems.empty()) << ::testing::PrintToString(ok.problems);
  // The setting comes back as written, with $config_directory not expanded.
  EXPECT_NE(ok.settings.find("virtual_mailbox_maps = proxy:mysql:$config_directory/homes.cf\n"),
            std::string::npos)
      << ok.settings;
  EXPECT_EQ(ok.settings.find("config_directory ="), std::string::npos) << ok.settings;

  // Lacks the virtual_minimum_uid line of `good`, so a case can set that parameter to a bad value
  // without also repeating it. Adding "virtual_minimum_uid = 200" to `good` is what brings the
  // "overriding earlier entry" case.
  const std::string body =
      "virtual_mailbox_domains = example.com\n"
      "virtual_mailbox_maps = proxy:mysql:$config_directory/homes.cf\n";
  // Each case carries its own table files, because some faults lie in homes.cf and not in main.cf:
  // an unknown parameter, a line without an equals sign, or no such file at all.
  const struct {
    std::string main_cf;
    std::map<std::string, std::string> files;
    std::string problem;
  } cases[] = {
      {good + "virtual_mailbox_mapz = hash:/x\n", tables, "unused parameter: virtual_mailbox_mapz"},
      {good + "virtual_uid_maps = static:$mail_owner_uid\n", tables,
       "undefined parameter: mail_owner_uid"},
      {good + "virtual_minimum_uid = 200\n", tables, "overriding earlier entry"},
      {body + "virtual_minimum_uid = many\n", tables,
       "virtual_minimum_uid = many: Postfix reads a"},
      {body + "strict_rfc821_envelopes = maybe\n", tables, "strict_rfc821_envelopes = maybe"},
      {body + "maximal_queue_lifetime = 5 days\n", tables, "maximal_queue_lifetime"},
      {body + "line_length_limit = long\n", tables, "bad numerical configuration"},
      {good + "just words\n", tables, "missing '='"},
      {good,
       {{"homes.cf", Table("SELECT home FROM users WHERE name = '%s'") + "colour = red\n"}},
       "unused parameter: colour=red"},
      {good, {{"homes.cf", Table("SELECT 1") + "no equals sign\n"}}, "missing '='"},
      {good, {}, "homes.cf"},
  };
  for (const auto& c : cases) {
    const PostconfReport r = PostconfCheck(c.main_cf, c.files);
    // One problem containing the wanted text is enough. Further problems may be reported beside
    // it, and the failure message prints them all.
    const bool said = std::ranges::any_of(
        r.problems, [&](const std::string& p) { return p.find(c.problem) != std::string::npos; });
    EXPECT_TRUE(said) << c.main_cf << "\nwant: " << c.problem
                      << "\ngot: " << ::testing::PrintToString(r.problems);
  }
}

TEST_F(MailDaemons, DoveconfAcceptsAGoodConfigurationAndNamesABadSetting) {
  if (const auto missing = MissingDovecot(); !missing.empty()) GTEST_SKIP() << missing;
  TempDir dir;
  const std::string sql = dir.write("sql.conf.ext", DovecotSql());
  const DoveconfReport ok = DoveconfCheck("protocols = imap\nssl = no\n" + Auth(sql));
  EXPECT_TRUE(ok.ok()) << ok.status << " " << ok.errors;
  EXPECT_NE(ok.config.find("args = " + sql), std::string::npos) << ok.config;
  // The report holds settings without comment lines, so a "# " anywhere in it fails the test.
  EXPECT_EQ(ok.config.find("# "), std::string::npos) << ok.config;

  const DoveconfReport bad = DoveconfCheck("protocols = imap\nssl = no\npassdb_colour = red\n");
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.errors.find("passdb_colour"), std::string::npos) << bad.errors;
  // The block is never closed, so this is a fault of syntax, where the one before is a setting
  // with an unknown name.
  const DoveconfReport unclosed = DoveconfCheck("passdb {\n  driver = sql\n");
  EXPECT_FALSE(unclosed.ok()) << unclosed.config;
  // A file that is not there gives a report that is not ok, rather than an exception.
  EXPECT_FALSE(DoveconfCheckFile(dir.path() + "/none.conf").ok());
}

TEST_F(MailDaemons, PrivateDovecotSignsInWithTheRightPasswordOnly) {
  if (const auto missing = MissingDovecot(); !missing.empty()) GTEST_SKIP() << missing;
  PrivateDovecot d;
  auth::Hasher hasher;
  const auto argon = hasher.Hash("ann-secret-1");
  // Has to hold before the value is read below. The cut keeps what follows the first '}'. Were
  // there no brace, find would give npos, npos + 1 would wrap to 0, and the whole string would be
  // kept.
  ASSERT_TRUE(argon.has_value());
  // One stored without its scheme: the default scheme names it.
  const std::string bare_argon = argon->substr(argon->find('}') + 1);
  // CryptHash gives the bare crypt string, so the scheme is put in front: without it the default,
  // ARGON2ID, would be assumed. The quotes and spaces in the password test that it reaches Dovecot
  // unharmed on each path.
  const std::string sha = "{SHA512-CRYPT}" + CryptHash("$6$", "bob \"secret\" 2");
  // The homes lie under this daemon's own mail root, so the daemon object has to exist before the
  // rows are written.
  const std::string root = d.mail_root();
  Users("('ann@example.com', '" + bare_argon + "', '" + root + "/ann', 5000, 5000, 1048576), " +
        "('bob@example.com', '" + sha + "', '" + root + "/bob', 5000, 5002, 0), " +
        // Below Dovecot's first_valid_uid: the password is right, the session cannot start.
        "('low@example.com', '" + sha + "', '" + root + "/low', 90, 5000, 0)");
  d.Start(Auth(d.Write("sql.conf.ext", DovecotSql())));
  ASSERT_TRUE(d.running());

  // Beside the two right passwords stand a wrong one, another user's password, an unknown user and
  // an empty password.
  const struct {
    std::string user, password;
    bool ok;
  } cases[] = {
      {"ann@example.com", "ann-secret-1", true},   {"bob@example.com", "bob \"secret\" 2", true},
      {"ann@example.com", "ann-secret-2", false},  {"bob@example.com", "ann-secret-1", false},
      {"carl@example.com", "ann-secret-1", false}, {"ann@example.com", "", false},
  };
  std::vector<PrivateDovecot::Attempt> attempts;
  for (const auto& c : cases) attempts.push_back({c.user, c.password});
  const auto answers = d.SignIns(attempts);
  // Answers are matched to cases by position, so a different count has to end the test before the
  // loop indexes `cases`.
  ASSERT_EQ(answers.size(), std::size(cases));
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& c = cases[i];
    const auto& [test, imap] = answers[i];
    // Each attempt is made twice, as an authentication test and as an IMAP login, and both have to
    // agree with the expected result.
    EXPECT_EQ(test.answer, c.ok ? Answer::kYes : Answer::kNo) << c.user << "\n" << test.output;
    EXPECT_EQ(imap.ok, c.ok) << c.user << "\n" << imap.transcript;
    EXPECT_EQ(imap.inbox, c.ok) << c.user << "\n" << imap.transcript;
    // The greeting comes before any sign-in, so it is expected of refused attempts too.
    EXPECT_TRUE(imap.greeting.starts_with("* OK")) << imap.greeting;
  }
  // One at a time answers as all at once; the maildir is where the userdb said.
  EXPECT_TRUE(d.ImapLogin("bob@example.com", "bob \"secret\" 2").inbox);
  EXPECT_TRUE(std::filesystem::is_directory(root + "/bob/Maildir/new"));
  EXPECT_EQ(d.AuthTest("ann@example.com", "ann-secret-1").fields["user"], "ann@example.com");
  EXPECT_EQ(d.AuthLookup("bob@example.com").answer, Answer::kYes);
  EXPECT_EQ(d.AuthLookup("carl@example.com").answer, Answer::kNo);

  const DoveadmResult ann = d.UserLookup("ann@example.com");
  ASSERT_EQ(ann.answer, Answer::kYes) << ann.output;
  EXPECT_EQ(ann.fields.at("home"), root + "/ann");
  EXPECT_EQ(ann.fields.at("uid"), "5000");
  EXPECT_EQ(ann.fields.at("gid"), "5000");
  EXPECT_EQ(ann.fields.at("quota_rule"), "*:bytes=1048576");
  // Not const, because operator[] may insert. A missing field then compares as an empty string and
  // the output is shown, where at() would throw.
  DoveadmResult bob = d.UserLookup("bob@example.com");
  EXPECT_EQ(bob.fields["uid"], "5000") << bob.output;
  // bob's gid differs from his uid, so the two columns cannot be mixed up unnoticed.
  EXPECT_EQ(bob.fields["gid"], "5002");
  EXPECT_EQ(d.UserLookup("carl@example.com").answer, Answer::kNo);
  // The order comes from iterate_query's ORDER BY name. low is listed as well, since that query
  // does not look at the uid.
  EXPECT_EQ(d.Users(),
            (std::vector<std::string>{"ann@example.com", "bob@example.com", "low@example.com"}));
  // Has to come before low signs in, which does cause problems. Up to here there were refused
  // passwords and unknown users, and those do not count as problems.
  EXPECT_TRUE(d.Problems().empty()) << d.Log();

  // The authentication test checks the password without opening a mail session, so the low uid
  // does not matter to it.
  EXPECT_EQ(d.AuthTest("low@example.com", "bob \"secret\" 2").answer, Answer::kYes);
  const ImapResult low = d.ImapLogin("low@example.com", "bob \"secret\" 2");
  EXPECT_FALSE(low.ok) << low.transcript;
  EXPECT_FALSE(low.inbox) << low.transcript;
  // The LOGIN itself was answered with OK, yet `ok` is false: that answer alone does not make a
  // login count as successful.
  EXPECT_NE(low.transcript.find("a OK"), std::string::npos) << low.transcript;
  // The log line may come after the client's answer, so it is waited for before the problems are
  // collected.
  EXPECT_TRUE(d.WaitForLog("UID 90 not permitted")) << d.Log();
  const auto problems = d.Problems();
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(problems.empty());
  for (const std::string& p : problems) {
    EXPECT_NE(p.find("UID 90 not permitted"), std::string::npos) << p;
  }

  d.Stop();
  EXPECT_FALSE(d.running());
  EXPECT_EQ(d.Problems(), problems) << d.Log();  // stopping is no problem
  // With the daemon gone nobody can judge the password, so the answer is an error and not a
  // refusal.
  EXPECT_EQ(d.AuthTest("ann@example.com", "ann-secret-1").answer, Answer::kError);
}

TEST_F(MailDaemons, PrivateDovecotTellsABrokenDatabaseFromARefusal) {
  if (const auto missing = MissingDovecot(); !missing.empty()) GTEST_SKIP() << missing;
  // The row holds the very password used below, so what fails is the database login and not the
  // user's.
  Users("('ann@example.com', '{SHA512-CRYPT}" + CryptHash("$6$", "ann-secret-1") +
        "', '/m/ann', 5000, 5000, 0)");
  PrivateDovecot d;
  // Each look-up gets an auth worker of its own, which tries the database as it starts and finds
  // it refusing at once, so no answer waits for the reconnection timer of a worker that failed
  // before. (A userdb look-up would wait a minute for Dovecot's query timeout, and a passdb
  // look-up without a password makes this Dovecot's worker crash, after which its master may
  // hold back new workers for seconds.)
  d.Start(Auth(d.Write("sql.conf.ext", DovecotSql("wrong"))),
          "service auth-worker {\n  service_count = 1\n}\n");
  const DoveadmResult test = d.AuthTest("ann@example.com", "ann-secret-1");
  EXPECT_EQ(test.answer, Answer::kError) << test.output;
  const ImapResult imap = d.ImapLogin("ann@example.com", "ann-secret-1");
  EXPECT_FALSE(imap.ok);
  // UNAVAILABLE is IMAP's response code for a temporary failure, which lets a client tell this
  // from a wrong password.
  EXPECT_NE(imap.transcript.find("UNAVAILABLE"), std::string::npos) << imap.transcript;
  EXPECT_TRUE(d.WaitForLog("Not connected to database")) << d.Log();
  EXPECT_FALSE(d.Problems().empty()) << d.Log();
}

// Needs no table, so it does without the fixture and its database.
TEST(PrivateDovecotStart, ARefusedConfigurationSaysWhy) {
  if (const auto missing = MissingDovecot(); !missing.empty()) GTEST_SKIP() << missing;
  PrivateDovecot d;
  try {
    d.Start("passdb {\n  driver = nothing\n}\n");
    // Reached if Start returns without throwing. An exception other than DaemonError passes the
    // handler and fails the test too.
    ADD_FAILURE() << "started";
  } catch (const DaemonError& e) {
    // The message has to carry the name of the driver that was refused, not just say that the
    // start failed.
    EXPECT_NE(std::string(e.what()).find("nothing"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(d.running());
}

TEST(CryptHash, MakesTheHashesOtherSystemsStore) {
  // The prefix chooses the hashing method, and the result begins with it.
  const std::string sha = CryptHash("$6$", "pw");
  const std::string blf = CryptHash("$2y$", "pw");
  EXPECT_TRUE(sha.starts_with("$6$")) << sha;
  EXPECT_TRUE(blf.starts_with("$2y$")) << blf;
  EXPECT_NE(CryptHash("$6$", "pw"), sha);  // a fresh salt each time
  // CryptHash leaves the scheme out, so it is added here to give the form in which passwords are
  // stored.
  EXPECT_TRUE(auth::IsStoredHash("{SHA512-CRYPT}" + sha));
  EXPECT_TRUE(auth::IsStoredHash("{BLF-CRYPT}" + blf));
  EXPECT_EQ(auth::Hasher().Verify("pw", "{BLF-CRYPT}" + blf), auth::Verdict::kMatch);
  // An unknown prefix has to throw, so that no unusable string ends up stored as a hash.
  EXPECT_THROW(CryptHash("$nothing$", "pw"), DaemonError);
}

}  // namespace
}  // namespace corvale::testing
