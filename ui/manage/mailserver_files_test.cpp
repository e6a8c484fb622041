/*
 * Renders the files from settings built in memory and compares single settings, or whole passages,
 * with the exact text expected, so no database or mail daemon is needed. Most tests go through
 * With, Files and Setting: a dsn and mail settings in, a map from file name to text out, then one
 * value picked by its key. The last test leaves the files aside and checks how the mail settings
 * themselves are read and refused. The group name in the files depends on the machine that runs
 * the tests, and no expectation rests on it.
 */
#include "ui/manage/mailserver_files.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace corvale::ui::manage {
namespace {

// Left out, `mail` is a default MailSettings, so such a test also pins what the defaults produce.
Settings With(std::string dsn, MailSettings mail = {}) {
  Settings s;
  s.dsn = std::move(dsn);
  s.mail = std::move(mail);
  return s;
}

// A failed rendering is recorded as a test failure and gives an empty map. The tests then go on:
// files["x"] yields an empty text and Setting answers "(none)".
std::map<std::string, std::string> Files(const Settings& s, bool masked = false) {
  auto files = MailServerFiles(s, masked);
  EXPECT_TRUE(files) << (files ? "" : files.error().message());
  std::map<std::string, std::string> out;
  if (files)
    for (const auto& f : *files) out[f.name] = f.text;
  return out;
}

// The value of `key = ...` in a configuration text.
std::string Setting(const std::string& text, const std::string& key) {
  // The leading newline ties the key to the start of a line, so "uid" does not match inside
  // "virtual_uid". It also means that a key on the very first line is not found.
  const auto at = text.find("\n" + key + " = ");
  if (at == std::string::npos) return "(none)";
  // The 4 is the newline plus the three characters of " = ". The value runs to the end of its
  // line, so a key that is set to nothing gives "", which differs from "(none)".
  const auto from = at + key.size() + 4;
  return text.substr(from, text.find('\n', from) - from);
}

TEST(MailServerFiles, TheServerAddressAsEachProgramWritesIt) {
  // One row per form of address: the three columns show how a Postfix table, Dovecot 2.3's connect
  // line and Dovecot 2.4's block each write the same server. The last dsn has no password, so its
  // connect line ends after the user.
  const struct {
    std::string dsn, hosts, connect, mysql_block;
  } cases[] = {
      // "localhost" would make the client library take its default socket.
      {"u:p@tcp(localhost:3306)/postfix", "inet:127.0.0.1:3306",
       "host=127.0.0.1 port=3306 dbname=postfix user=u password=p", "mysql 127.0.0.1 {"},
      {"u:p@tcp(db.example.net:3307)/mail", "inet:db.example.net:3307",
       "host=db.example.net port=3307 dbname=mail user=u password=p", "mysql db.example.net {"},
      {"u:p@tcp([::1]:3306)/postfix", "inet:[::1]:3306",
       "host=::1 port=3306 dbname=postfix user=u password=p", "mysql ::1 {"},
      {"u:p@unix(/run/mysqld/mysqld.sock)/postfix", "unix:/run/mysqld/mysqld.sock",
       "host=/run/mysqld/mysqld.sock dbname=postfix user=u password=p",
       "mysql /run/mysqld/mysqld.sock {"},
      {"u@tcp(127.0.0.1:3306)/postfix", "inet:127.0.0.1:3306",
       "host=127.0.0.1 port=3306 dbname=postfix user=u", "mysql 127.0.0.1 {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    auto files = Files(With(c.dsn));
    EXPECT_EQ(Setting(files["virtual_mailbox_maps.cf"], "hosts"), c.hosts);
    // The expected name is what follows the dsn's last slash, which also holds for the socket dsn
    // with slashes in its path.
    EXPECT_EQ(Setting(files["virtual_mailbox_maps.cf"], "dbname"),
              c.dsn.substr(c.dsn.rfind('/') + 1));
    EXPECT_EQ(Setting(files["dovecot-sql.conf.ext"], "connect"), c.connect);
    EXPECT_NE(files["dovecot-2.4-sql.conf"].find(c.mysql_block), std::string::npos);
    // Without a login of its own the dsn's is used, and there is nothing to create.
    EXPECT_EQ(Setting(files["relay_domains.cf"], "user"), "u");
    EXPECT_FALSE(files.contains("mail-db-user.sql"));
  }
}

TEST(MailServerFiles, TheReadOnlyLoginAndThePageThatHidesItsPassword) {
  MailSettings m;
  // A different login from the dsn's, so that any use of "admin-pw" in a file shows up further
  // down.
  m.db_user = "mailreader";
  m.db_password = "Zx9+/=q!";
  const Settings s = With("admin:admin-pw@tcp(127.0.0.1:3306)/postfix", m);
  auto files = Files(s);
  // All 20 files, as mail.db_user is set; without it the SQL statements drop out and 19 remain.
  ASSERT_EQ(files.size(), 20u);
  // All twelve lookup tables of Postfix. A new one in kFiles has to be added here by hand to be
  // checked.
  for (const char* table :
       {"virtual_mailbox_domains.cf", "virtual_mailbox_maps.cf", "virtual_uid_maps.cf",
        "virtual_gid_maps.cf", "transport_maps.cf", "relay_domains.cf",
        "smtpd_sender_login_maps.cf", "recipient_canonical_maps.cf", "virtual_alias_maps.cf",
        "virtual_alias_mailboxes.cf", "virtual_alias_domain_maps.cf", "recipient_access.cf"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Setting(files[table], "user"), "mailreader");
    EXPECT_EQ(Setting(files[table], "password"), "Zx9+/=q!");
    // The key, or its parts (the domain of transport_maps, which Postfix asks by address; the
    // Unicode domain and local part of recipient_canonical_maps).
    const std::string query = Setting(files[table], "query");
    // One of the four forms is enough. Postfix puts the whole key in place of %s, the part before
    // the @ in place of %u and the domain in place of %d.
    EXPECT_TRUE(query.find("= '%s'") != std::string::npos ||
                query.find("domain = '%d'") != std::string::npos ||
                query.find("u.name = '%d' AND m.local_part = '%u'") != std::string::npos ||
                query.find("a.address = CONCAT('@', '%d')") != std::string::npos)
        << query;
  }
  EXPECT_EQ(files["mail-db-user.sql"].substr(files["mail-db-user.sql"].find("CREATE")),
            "CREATE USER IF NOT EXISTS 'mailreader'@'localhost' IDENTIFIED BY 'Zx9+/=q!';\n"
            "GRANT SELECT ON `postfix`.`domains` TO 'mailreader'@'localhost';\n"
            "GRANT SELECT ON `postfix`.`mailboxes` TO 'mailreader'@'localhost';\n"
            "GRANT SELECT ON `postfix`.`alias` TO 'mailreader'@'localhost';\n"
            "GRANT SELECT ON `postfix`.`domain_unicode` TO 'mailreader'@'localhost';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE ON `postfix`.`quota_usage` TO "
            "'mailreader'@'localhost';\n"
            "CREATE USER IF NOT EXISTS 'mailreader'@'127.0.0.1' IDENTIFIED BY 'Zx9+/=q!';\n"
            "GRANT SELECT ON `postfix`.`domains` TO 'mailreader'@'127.0.0.1';\n"
            "GRANT SELECT ON `postfix`.`mailboxes` TO 'mailreader'@'127.0.0.1';\n"
            "GRANT SELECT ON `postfix`.`alias` TO 'mailreader'@'127.0.0.1';\n"
            "GRANT SELECT ON `postfix`.`domain_unicode` TO 'mailreader'@'127.0.0.1';\n"
            "GRANT SELECT, INSERT, UPDATE, DELETE ON `postfix`.`quota_usage` TO "
            "'mailreader'@'127.0.0.1';\n");
  // The dsn's own login appears nowhere.
  for (const auto& [name, text] : files)
    EXPECT_EQ(text.find("admin-pw"), std::string::npos) << name;

  // Rendered again from the same settings, so the password has to be the only difference.
  auto masked = Files(s, true);
  ASSERT_EQ(masked.size(), files.size());
  for (const auto& [name, text] : masked) {
    SCOPED_TRACE(name);
    // Looks for the first four characters only, so that a password cut short is noticed too.
    EXPECT_EQ(text.find("Zx9+"), std::string::npos);
    // Apart from the password the page shows the very files.
    std::string unmasked = text;
    // Puts the password back in place of each mask. The search goes on from the spot just
    // replaced, and since the password holds no asterisk it cannot match there again, so the loop
    // ends.
    for (auto at = unmasked.find(kMaskedPassword); at != std::string::npos;
         at = unmasked.find(kMaskedPassword, at))
      unmasked.replace(at, kMaskedPassword.size(), "Zx9+/=q!");
    // A name that `files` does not have would give an empty text here and fail the comparison.
    EXPECT_EQ(unmasked, files[name]);
  }

  // A server elsewhere: the login may come from anywhere, which the operator narrows.
  auto remote = Files(With("admin:admin-pw@tcp(db.example.net:3306)/postfix", m));
  EXPECT_NE(remote["mail-db-user.sql"].find("'mailreader'@'%'"), std::string::npos);
}

TEST(MailServerFiles, TheMailSettingsFillTheQueries) {
  MailSettings m;
  m.root = "/srv/mail";
  // With the default min_uid of 500 the lowest uid is 8, below both daemons' floors.
  m.uid = 8;
  m.gid = 12;
  auto files = Files(With("u:p@tcp(127.0.0.1:3306)/postfix", m));
  const std::string user_query = Setting(files["dovecot-sql.conf.ext"], "user_query");
  EXPECT_NE(user_query.find("CONCAT('/srv/mail/', d.domain, '/', m.local_part)) AS home"),
            std::string::npos);
  // The mailbox's own uid and gid come first; the settings' 8 and 12 stand in where a mailbox has
  // none.
  EXPECT_NE(user_query.find("COALESCE(m.uid, 8) AS uid, COALESCE(m.gid, 12) AS gid"),
            std::string::npos);
  EXPECT_NE(user_query.find("CONCAT('*:bytes=', m.quota) AS quota_rule"), std::string::npos);
  EXPECT_EQ(Setting(files["main.cf"], "virtual_mailbox_base"), "/srv/mail");
  // Postfix refuses a uid under 100 unless told.
  EXPECT_EQ(Setting(files["main.cf"], "virtual_minimum_uid"), "8");
  // The defaults are uid 5000 and min_uid 500. The lower of them is above Postfix's 100, so the
  // line is left out altogether.
  EXPECT_EQ(
      Setting(Files(With("u:p@tcp(127.0.0.1:3306)/postfix"))["main.cf"], "virtual_minimum_uid"),
      "(none)");
}

// The daemons let through every uid that corvale hands out: the settings' own and the lowest a
// mailbox may name.
TEST(MailServerFiles, TheLowestUidOfTheMailIsLetThrough) {
  // The smaller of the two numbers decides, whichever setting it comes from. With 300 and 1000 it
  // is 300: enough for Postfix, whose floor is 100, but below Dovecot's 500, so only Dovecot gets
  // a line.
  const struct {
    std::int64_t uid, min_uid;
    std::string postfix, dovecot;
  } cases[] = {
      {5000, 500, "(none)", "(none)"},  // the defaults: the daemons' own floors hold
      {5000, 200, "(none)", "200"},    {5000, 50, "50", "50"},           {90, 500, "90", "90"},
      {300, 1000, "(none)", "300"},    {5000, 1000, "(none)", "(none)"},
  };
  for (const auto& c : cases) {
    MailSettings m;
    m.uid = c.uid;
    m.min_uid = c.min_uid;
    auto files = Files(With("u:p@tcp(127.0.0.1:3306)/postfix", m));
    const std::string what = std::to_string(c.uid) + ", " + std::to_string(c.min_uid);
    EXPECT_EQ(Setting(files["main.cf"], "virtual_minimum_uid"), c.postfix) << what;
    EXPECT_EQ(Setting(files["99-corvale.conf"], "first_valid_uid"), c.dovecot) << what;
    // The 2.3 and the 2.4 files carry the same floor, since a host uses one or the other.
    EXPECT_EQ(Setting(files["dovecot-2.4-sql.conf"], "first_valid_uid"), c.dovecot) << what;
  }
}

// Who delivers: Dovecot's LMTP with the quota check at RCPT by default, Postfix's virtual
// without; the delimiter the same for both programs, or none at all.
TEST(MailServerFiles, TheDeliveryAndTheDelimiterAsBothProgramsReadThem) {
  MailSettings m;
  auto lmtp = Files(With("u:p@tcp(127.0.0.1:3306)/postfix", m));
  // Postfix reads this path from its queue directory, so it has to be the same socket as the
  // unix_listener checked below: /var/spool/postfix followed by private/dovecot-lmtp. If one side
  // changes alone, the delivery finds no socket.
  EXPECT_EQ(Setting(lmtp["main.cf"], "virtual_transport"), "lmtp:unix:private/dovecot-lmtp");
  EXPECT_EQ(Setting(lmtp["main.cf"], "smtpd_recipient_restrictions"),
            "check_recipient_access proxy:mysql:/etc/postfix/corvale/recipient_access.cf, "
            "check_policy_service unix:private/quota-status");
  // Both programs have to split ann+lists at the same character, or one would look for a mailbox
  // that the other does not mean.
  EXPECT_EQ(Setting(lmtp["main.cf"], "recipient_delimiter"), "+");
  EXPECT_EQ(Setting(lmtp["99-corvale.conf"], "recipient_delimiter"), "+");
  EXPECT_NE(lmtp["99-corvale.conf"].find("unix_listener /var/spool/postfix/private/dovecot-lmtp"),
            std::string::npos);
  // From here on Postfix delivers by itself and addresses have no delimiter; `lmtp` keeps the
  // texts of the first round for the loop below.
  m.delivery = MailSettings::Delivery::kVirtual;
  m.recipient_delimiter = "";
  auto virt = Files(With("u:p@tcp(127.0.0.1:3306)/postfix", m));
  EXPECT_EQ(Setting(virt["main.cf"], "virtual_transport"), "virtual");
  // The aliases first, then each mailbox to itself (before any table is asked for @DOMAIN, so
  // that a catch-all never takes a mailbox's mail), then the alias domains.
  // Either way of delivery.
  for (auto* files : {&lmtp, &virt}) {
    EXPECT_EQ(Setting((*files)["main.cf"], "virtual_alias_maps"),
              "proxy:mysql:/etc/postfix/corvale/virtual_alias_maps.cf, "
              "proxy:mysql:/etc/postfix/corvale/virtual_alias_mailboxes.cf, "
              "proxy:mysql:/etc/postfix/corvale/virtual_alias_domain_maps.cf");
    // In master.cf the value is written without a blank after the comma, because white space would
    // end the -o argument; main.cf has ", " between entries. The indent makes the line a
    // continuation of the service above it.
    EXPECT_NE((*files)["master.cf"].find(
                  "\n  -o smtpd_recipient_restrictions=check_recipient_access,"
                  "proxy:mysql:/etc/postfix/corvale/recipient_access.cf\n"),
              std::string::npos)
        << (*files)["master.cf"];
  }
  // Without Dovecot's quota-status, only the refusal of what is switched off.
  EXPECT_EQ(Setting(virt["main.cf"], "smtpd_recipient_restrictions"),
            "check_recipient_access proxy:mysql:/etc/postfix/corvale/recipient_access.cf");
  // Postfix has no delimiter by default, so the line can simply be left out here, unlike Dovecot's
  // below.
  EXPECT_EQ(Setting(virt["main.cf"], "recipient_delimiter"), "(none)");
  // Dovecot's own default is "+": it is turned off in so many words.
  EXPECT_NE(virt["99-corvale.conf"].find("\nrecipient_delimiter = \n"), std::string::npos);

  // Each character of the setting is a delimiter by itself: "no-reply" is refused for its "-" and
  // "a+b" for its "+", while "ann" holds neither. No value means no refusal.
  m.recipient_delimiter = "+-";
  EXPECT_EQ(DelimiterRefusal(m, "ann"), std::nullopt);
  EXPECT_NE(DelimiterRefusal(m, "no-reply").value_or("").find("mail.recipient_delimiter"),
            std::string::npos);
  EXPECT_TRUE(DelimiterRefusal(m, "a+b"));
  m.recipient_delimiter = "";
  // With the delimiter turned off, the same name that was refused above is accepted.
  EXPECT_EQ(DelimiterRefusal(m, "a+b"), std::nullopt);
}

TEST(MailServerFiles, ADatabaseTheFilesCannotCarryIsRefusedWithoutShowingThePassword) {
  // Each dsn has a single thing wrong with it, so the message shows which check refused it and not
  // just which one came first.
  const struct {
    std::string dsn;
    std::string message_part;
  } cases[] = {
      {"u:sec ret@tcp(127.0.0.1:3306)/postfix", "database password"},
      {"u:sec#ret@tcp(127.0.0.1:3306)/postfix", "database password"},
      {"u:sec%ret@tcp(127.0.0.1:3306)/postfix", "database password"},
      {"u'x:p@tcp(127.0.0.1:3306)/postfix", "database login"},
      {"u:p@tcp(127.0.0.1:3306)/", "names no database"},
      {"u:p@tcp(127.0.0.1:3306)/my{db}", "database name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dsn);
    // Called directly, because Files would record the expected error as a test failure.
    auto files = MailServerFiles(With(c.dsn), false);
    // Stops the test here on a success, as error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().message().find(c.message_part), std::string::npos)
        << files.error().message();
    // "ret" ends each of the three refused passwords, so even the part after the odd character
    // must stay out of the message. The check runs for every case, so no message here may contain
    // those letters.
    EXPECT_EQ(files.error().message().find("ret"), std::string::npos);
  }
}

TEST(MailSettings, ReadAndChecked) {
  // Stands in for the settings store: a key that is not in the map gives nullopt, which is how a
  // setting left out looks to LoadMailSettings. The closure holds its own copy of the map.
  const auto load = [](std::map<std::string, std::string> values) {
    return LoadMailSettings([values](std::string_view key) -> std::optional<std::string> {
      const auto it = values.find(std::string(key));
      return it == values.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
  };
  // Nothing set at all is valid, and gives the values that the tests above rely on.
  auto defaults = load({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->root, "/var/vmail");
  EXPECT_EQ(defaults->uid, 5000);
  EXPECT_EQ(defaults->gid, 5000);
  EXPECT_EQ(defaults->min_uid, 500);
  EXPECT_FALSE(defaults->db_user);
  auto set = load({{"mail.root", "/srv/mail/"},
                   {"mail.uid", "8"},
                   {"mail.gid", "12"},
                   {"mail.min_uid", "1000"},
                   {"mail.db_user", "reader"},
                   {"mail.db_password", "pw"}});
  ASSERT_TRUE(set) << set.error().message();
  // The slash at the end is dropped, so that the queries can add "/" and the domain without
  // doubling it.
  EXPECT_EQ(set->root, "/srv/mail");
  EXPECT_EQ(set->uid, 8);
  EXPECT_EQ(set->min_uid, 1000);  // above mail.uid: the files let 8 through (see above)
  EXPECT_EQ(*set->db_password, "pw");

  // Each row is refused for one setting. Among the edges, 2147483648 is one more than the largest
  // number allowed, "12x" starts with a valid number, and a db_user without its db_password is
  // refused for the pair.
  const struct {
    std::map<std::string, std::string> values;
    std::string message_part;
  } bad[] = {
      {{{"mail.root", "var/vmail"}}, "setting mail.root"},
      {{{"mail.root", "/var/../etc"}}, "setting mail.root"},
      {{{"mail.root", "/var/v mail"}}, "setting mail.root"},
      {{{"mail.root", "/var/%d"}}, "setting mail.root"},
      {{{"mail.uid", "0"}}, "setting mail.uid"},
      {{{"mail.gid", "12x"}}, "setting mail.gid"},
      {{{"mail.uid", "2147483648"}}, "setting mail.uid"},
      {{{"mail.min_uid", "0"}}, "setting mail.min_uid: want a whole number from 1 to 2147483647"},
      {{{"mail.min_uid", "-5"}}, "setting mail.min_uid"},
      {{{"mail.db_user", "reader"}}, "go together"},
      {{{"mail.db_user", "re ader"}, {"mail.db_password", "pw"}}, "setting mail.db_user"},
      {{{"mail.db_user", "reader"}, {"mail.db_password", "p'w-secret"}}, "mail.db_password"},
      {{{"mail.delivery", "dovecot"}}, "setting mail.delivery: want lmtp or virtual"},
      {{{"mail.hostname", "mail_host"}}, "setting mail.hostname"},
      {{{"mail.hostname", "-mail.example"}}, "setting mail.hostname"},
      {{{"mail.tls_cert", "cert.pem"}}, "setting mail.tls_cert"},
      {{{"mail.tls_key", "/etc/../key"}}, "setting mail.tls_key"},
      {{{"mail.recipient_delimiter", "$"}}, "setting mail.recipient_delimiter"},
      {{{"mail.recipient_delimiter", "+-+-+-+-+"}}, "setting mail.recipient_delimiter"},
  };
  for (const auto& c : bad) {
    auto got = load(c.values);
    // The first case that is wrongly accepted ends the whole test, so the rows after it are not
    // tried.
    ASSERT_FALSE(got) << c.message_part;
    // A part of the message is enough. The longer parts also pin the wording that tells the
    // operator which values are allowed.
    EXPECT_NE(got.error().message().find(c.message_part), std::string::npos)
        << got.error().message();
    // Guards the refused db_password, "p'w-secret": its message may name the setting, not show the
    // value.
    EXPECT_EQ(got.error().message().find("secret"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvale::ui::manage
