// The mail server files as Postfix and Dovecot read them: domains and mailboxes made through
// corvale's API, the files downloaded from it as a mail host would, then the real postmap,
// postconf, doveconf and a private Dovecot (auth look-ups and IMAP sign-in) on them, for the
// login of the dsn and for the read-only login that mail-db-user.sql makes.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>

#include "tests/mail_daemons.hpp"
#include "tests/manage_client.hpp"

namespace corvale::testing {
namespace {

const std::string kRoot = "root", kRootPass = "root-pass-123";
// Not the defaults, so that a look-up shows the settings it came from. The group must have a
// name, which Dovecot's dict socket is given to: the system's "mail" group stands for the one
// mail-host-setup.sh makes.
constexpr unsigned kMailUid = 2500;
const unsigned kMailGid = [] {
  const group* g = getgrnam("mail");
  return g == nullptr ? 8u : static_cast<unsigned>(g->gr_gid);
}();
const std::string kLmtp = "lmtp:unix:private/dovecot-lmtp";

std::string Missing() {
  std::string missing = MissingPostfix();
  const std::string dovecot = MissingDovecot();
  if (!dovecot.empty()) missing += (missing.empty() ? "" : ", ") + dovecot;
  return missing;
}

#define SKIP_WITHOUT_DAEMONS()                                                        \
  if (const std::string missing = Missing(); !missing.empty()) {                      \
    GTEST_SKIP() << "the mail daemons are not installed (scripts/deps): " << missing; \
  }

// A mail host: a private Dovecot whose mail root is corvale's mail.root, and corvale's server on
// a fresh database with the mail settings.
struct MailHost {
  explicit MailHost(const std::string& name,
                    std::map<std::string, std::optional<std::string>> env = {},
                    PrivateDovecot::Options options = {.uid = kMailUid, .gid = kMailGid})
      : dovecot(options) {
    env.emplace("MAIL_ROOT", dovecot.mail_root());
    env.emplace("MAIL_UID", std::to_string(options.uid.value_or(kMailUid)));
    env.emplace("MAIL_GID", std::to_string(options.gid.value_or(kMailGid)));
    // Dovecot reads the certificate and key that the files name, TLS or not.
    const Outcome cert = run({.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       tls.path() + "/key.pem", "-out", tls.path() + "/cert.pem",
                                       "-subj", "/CN=mail.test", "-days", "2"},
                              .program = "/usr/bin/openssl"});
    if (cert.status != 0) throw DaemonError("openssl req: " + cert.err);
    env.emplace("MAIL_TLS_CERT", tls.path() + "/cert.pem");
    env.emplace("MAIL_TLS_KEY", tls.path() + "/key.pem");
    server = std::make_unique<ManageServer>(name, std::move(env));
    server->SetUp(kRoot, kRootPass);
  }

  // An API call as the super administrator that must answer `status`.
  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr, int status = 200) const {
    const Reply r = server->Api(method, path, kRoot, kRootPass, body);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body.dump() << ": " << r.body;
    return r.body.empty() || r.status >= 300 ? nlohmann::json() : r.json();
  }

  // Every file of the setup, as downloaded: name to text.
  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    const Reply list = server->Api("GET", "/api/v1/setup/mailserver", kRoot, kRootPass);
    EXPECT_EQ(list.status, 200) << list.body;
    const nlohmann::json listed = list.json();
    for (const auto& f : listed["files"]) {
      const std::string name = f["name"];
      const Reply file =
          server->Api("GET", "/api/v1/setup/mailserver/files/" + name, kRoot, kRootPass);
      EXPECT_EQ(file.status, 200) << name << ": " << file.body;
      files[name] = file.body;
    }
    return files;
  }

  std::string Sql(const std::string& sql) const { return server->Sql(sql); }

  TempDir tls;
  PrivateDovecot dovecot;  // before the server: its mail root goes into the settings
  std::unique_ptr<ManageServer> server;
};

// The passwords of the mailboxes below.
std::string Password(const std::string& address) {
  return "pw-" + address.substr(0, address.find('@')) + "-42";
}

// Domains and mailboxes of every kind the files tell apart, all active to begin with:
//   example.com     the default transport; ann (a quota), bob, carl (a uid and gid of its own),
//                   eve (a home and maildir of her own), x'y and a_b (keys SQL and LIKE read
//                   specially), sha and blf (imported with crypt(3) hashes)
//   off.example     dan
//   lmtp.example    lou; the transport kLmtp
//   backup.example  a backup MX domain, which holds no mailboxes
void MakeMailboxes(const MailHost& h) {
  h.Call("POST", "/api/v1/domains", {{"domain", "example.com"}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "off.example"}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "lmtp.example"}, {"transport", kLmtp}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "backup.example"}, {"backup_mx", true}}, 201);
  const struct {
    std::string address;
    nlohmann::json extra;
  } mailboxes[] = {
      {"ann@example.com", {{"quota", 1048576}}},
      {"bob@example.com", nlohmann::json::object()},
      {"carl@example.com", {{"uid", 2001}, {"gid", 2002}}},
      {"eve@example.com", {{"homedir", "/srv/homes/eve"}, {"maildir", "eve-maildir/"}}},
      {"x'y@example.com", nlohmann::json::object()},
      {"a_b@example.com", nlohmann::json::object()},
      {"dan@off.example", nlohmann::json::object()},
      {"lou@lmtp.example", nlohmann::json::object()},
  };
  for (const auto& m : mailboxes) {
    const auto at = m.address.find('@');
    nlohmann::json body = m.extra;
    body["local_part"] = m.address.substr(0, at);
    body["password"] = Password(m.address);
    h.Call("POST", "/api/v1/domains/" + m.address.substr(at + 1) + "/mailboxes", body, 201);
  }
  // Hashes that another system stored, made now with crypt(3).
  const std::string csv = "local_part,password\r\nsha,{SHA512-CRYPT}" +
                          CryptHash("$6$", Password("sha@")) + "\r\nblf,{BLF-CRYPT}" +
                          CryptHash("$2y$", Password("blf@")) + "\r\n";
  const Reply imported = h.server->Send(
      "POST", "/api/v1/domains/example.com/mailboxes",
      {{"Authorization", BasicAuthorization(kRoot, kRootPass)}, {"Content-Type", "text/csv"}}, csv);
  EXPECT_EQ(imported.status, 201) << imported.body;
}

// bob's mailbox and the domain off.example turned off.
void Deactivate(const MailHost& h) {
  h.Call("PATCH", "/api/v1/mailboxes/bob@example.com", {{"active", false}});
  h.Call("PATCH", "/api/v1/domains/off.example", {{"active", false}});
}

// Keys that SQL or its LIKE patterns would read specially, and some that try to break out of
// the quotes. None is an address corvale holds.
const std::vector<std::string> kStrangeKeys = {
    "axb@example.com",
    "%@example.com",
    "_@example.com",
    "a%@example.com",
    "x\\'y@example.com",
    "x''y@example.com",
    "ann@example.com' OR '1'='1",
    "' OR 1=1 -- ",
    "ann@example.com\\",
    "ann @example.com",
};

// `text` with every `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The Postfix files in a private directory, in place of /etc/postfix/corvale: the tables, and
// main.cf naming them there.
std::unique_ptr<PostfixDir> InstallPostfix(const std::map<std::string, std::string>& files) {
  auto dir = std::make_unique<PostfixDir>();
  dir->Write("main.cf", Replaced(files.at("main.cf"), "/etc/postfix/corvale/", dir->path() + "/"));
  for (const auto& [name, text] : files) {
    if (name.ends_with(".cf") && name != "main.cf" && name != "master.cf") dir->Write(name, text);
  }
  return dir;
}

// 99-corvale.conf naming `sql`, a copy of dovecot-sql.conf.ext, and the dict file beside it in
// place of /etc/dovecot's, and listening for Postfix in a spool of its own under `spool`.
std::string AuthNaming(const std::map<std::string, std::string>& files, const std::string& sql,
                       const std::string& spool) {
  const std::string stock = "/etc/dovecot/dovecot-sql.conf.ext";
  const std::string& auth = files.at("99-corvale.conf");
  EXPECT_NE(auth.find(stock), std::string::npos) << auth;
  std::filesystem::create_directories(spool + "/private");
  const std::string dir = std::filesystem::path(sql).parent_path().string();
  std::ofstream(dir + "/dovecot-dict-sql.conf.ext") << files.at("dovecot-dict-sql.conf.ext");
  return Replaced(Replaced(Replaced(auth, stock, sql), "/etc/dovecot/dovecot-dict-sql.conf.ext",
                           dir + "/dovecot-dict-sql.conf.ext"),
                  "/var/spool/postfix", spool);
}

// The generated Dovecot files in the host's private Dovecot, started with `settings` beside its
// own.
void StartDovecot(MailHost& h, const std::map<std::string, std::string>& files,
                  const std::string& settings = {}) {
  const std::string sql = h.dovecot.Write("dovecot-sql.conf.ext", files.at("dovecot-sql.conf.ext"));
  h.dovecot.Start(AuthNaming(files, sql, h.dovecot.dir() + "/spool"), settings);
}

TEST(MailServer, PostfixTablesFindTheActiveMailboxesAndNothingElse) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_postfix");
  MakeMailboxes(h);
  const auto postfix = InstallPostfix(h.Files());
  const PostfixDir& dir = *postfix;
  const auto table = [&](const std::string& name) { return dir.path() + "/" + name + ".cf"; };
  const std::string uid = std::to_string(kMailUid), gid = std::to_string(kMailGid);
  const std::string domains = table("virtual_mailbox_domains"),
                    maps = table("virtual_mailbox_maps"), uids = table("virtual_uid_maps"),
                    gids = table("virtual_gid_maps"), transports = table("transport_maps"),
                    relays = table("relay_domains"), senders = table("smtpd_sender_login_maps");
  struct Case {
    std::string table, key;
    std::optional<std::string> value;
  };
  const std::vector<Case> active = {
      {domains, "example.com", "example.com"},
      {domains, "EXAMPLE.com", "example.com"},
      {domains, "lmtp.example", "lmtp.example"},
      {domains, "off.example", "off.example"},
      {domains, "backup.example", std::nullopt},
      {domains, "nothing.example", std::nullopt},
      {domains, "%", std::nullopt},
      {domains, "_xample.com", std::nullopt},
      {maps, "ann@example.com", "example.com/ann/"},
      {maps, "Ann@Example.COM", "example.com/ann/"},
      {maps, "bob@example.com", "example.com/bob/"},
      {maps, "eve@example.com", "eve-maildir/"},
      {maps, "x'y@example.com", "example.com/x'y/"},
      {maps, "a_b@example.com", "example.com/a_b/"},
      {maps, "sha@example.com", "example.com/sha/"},
      {maps, "dan@off.example", "off.example/dan/"},
      {maps, "lou@lmtp.example", "lmtp.example/lou/"},
      {maps, "nobody@example.com", std::nullopt},
      {maps, "ann@backup.example", std::nullopt},
      {maps, "example.com", std::nullopt},
      {uids, "ann@example.com", uid},
      {uids, "carl@example.com", "2001"},
      {uids, "x'y@example.com", uid},
      {uids, "dan@off.example", uid},
      {uids, "nobody@example.com", std::nullopt},
      {gids, "ann@example.com", gid},
      {gids, "carl@example.com", "2002"},
      {gids, "nobody@example.com", std::nullopt},
      // Asked by address, as Postfix asks first: a bare domain is no question.
      {transports, "lou@lmtp.example", kLmtp},
      {transports, "anyone@LMTP.example", kLmtp},
      {transports, "lmtp.example", std::nullopt},
      {transports, "ann@example.com", std::nullopt},
      {transports, "x@backup.example", std::nullopt},
      {transports, "x@nothing.example", std::nullopt},
      {relays, "backup.example", "backup.example"},
      {relays, "example.com", std::nullopt},
      {relays, "lmtp.example", std::nullopt},
      {relays, "nothing.example", std::nullopt},
      {senders, "ann@example.com", "ann@example.com"},
      {senders, "x'y@example.com", "x'y@example.com"},
      {senders, "a_b@example.com", "a_b@example.com"},
      {senders, "bob@example.com", "bob@example.com"},
      {senders, "dan@off.example", "dan@off.example"},
      {senders, "nobody@example.com", std::nullopt},
  };
  const auto check = [&](const std::vector<Case>& cases, const std::string& when) {
    for (const Case& c : cases) {
      try {
        EXPECT_EQ(dir.Query(c.table, c.key), c.value) << when << ": " << c.table << " " << c.key;
      } catch (const DaemonError& e) {
        ADD_FAILURE() << when << ": " << c.table << " " << c.key << ": " << e.what();
      }
    }
  };
  check(active, "all active");
  std::vector<Case> strange;
  for (const std::string& t : {domains, maps, uids, gids, transports, relays, senders}) {
    for (const std::string& key : kStrangeKeys) strange.push_back({t, key, std::nullopt});
  }
  check(strange, "strange keys");

  // Turned off, bob's mailbox and all of off.example are gone from every table.
  Deactivate(h);
  check({{domains, "off.example", std::nullopt},
         {domains, "example.com", "example.com"},
         {maps, "bob@example.com", std::nullopt},
         {maps, "dan@off.example", std::nullopt},
         {maps, "ann@example.com", "example.com/ann/"},
         {uids, "bob@example.com", std::nullopt},
         {uids, "dan@off.example", std::nullopt},
         {gids, "bob@example.com", std::nullopt},
         {gids, "dan@off.example", std::nullopt},
         {senders, "bob@example.com", std::nullopt},
         {senders, "dan@off.example", std::nullopt},
         {senders, "ann@example.com", "ann@example.com"}},
        "turned off");
  // So is an inactive domain's transport and backup MX.
  h.Call("PATCH", "/api/v1/domains/lmtp.example", {{"active", false}});
  h.Call("PATCH", "/api/v1/domains/backup.example", {{"active", false}});
  check({{transports, "lou@lmtp.example", std::nullopt},
         {relays, "backup.example", std::nullopt},
         {maps, "lou@lmtp.example", std::nullopt}},
        "domains turned off");
}

// The aliases' tables as Postfix reads them: aliases (among them keys SQL and LIKE read
// specially), a catch-all, an alias domain, switched-off ones, and the mailboxes' own entries.
TEST(MailServer, PostfixAliasTablesFindActiveAliasesCatchAllsAndAliasDomains) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_aliases");
  MakeMailboxes(h);
  h.Call("POST", "/api/v1/domains", {{"domain", "old.example"}}, 201);
  const auto alias = [&](const std::string& domain, const std::string& local,
                         const std::vector<std::string>& go_to, bool active = true) {
    h.Call("POST", "/api/v1/domains/" + domain + "/aliases",
           {{"local_part", local}, {"goto", go_to}, {"active", active}}, 201);
  };
  alias("example.com", "info", {"ann@example.com", "carl@example.com", "eve@example.com"});
  alias("example.com", "", {"ann@example.com"});
  alias("example.com", "off", {"ann@example.com"}, false);
  alias("example.com", "p%_q", {"ann@example.com"});
  alias("example.com", "o'k", {"ann@example.com", "friend@elsewhere.test"});
  alias("example.com", "x'y", {"ann@example.com"}, false);  // x'y's forwarding, switched off
  alias("old.example", "", {"@example.com"});
  Deactivate(h);
  const auto postfix = InstallPostfix(h.Files());
  const PostfixDir& dir = *postfix;
  const auto table = [&](const std::string& name) { return dir.path() + "/" + name + ".cf"; };
  const std::string aliases = table("virtual_alias_maps"),
                    own = table("virtual_alias_mailboxes"),
                    domains = table("virtual_alias_domain_maps"),
                    access = table("recipient_access");
  const std::string off = "550 5.1.1 Recipient address rejected: switched off";
  struct Case {
    std::string table, key;
    std::optional<std::string> value;
  };
  std::vector<Case> cases = {
      {aliases, "info@example.com", "ann@example.com,carl@example.com,eve@example.com"},
      {aliases, "INFO@Example.com", "ann@example.com,carl@example.com,eve@example.com"},
      {aliases, "@example.com", "ann@example.com"},
      {aliases, "off@example.com", std::nullopt},
      {aliases, "p%_q@example.com", "ann@example.com"},
      {aliases, "pa_q@example.com", std::nullopt},
      {aliases, "p%xq@example.com", std::nullopt},
      {aliases, "o'k@example.com", "ann@example.com,friend@elsewhere.test"},
      {aliases, "x'y@example.com", std::nullopt},
      {aliases, "ann@example.com", std::nullopt},
      {aliases, "@old.example", std::nullopt},
      {aliases, "ann@old.example", std::nullopt},
      {own, "ann@example.com", "ann@example.com"},
      {own, "bob@example.com", "bob@example.com"},
      {own, "x'y@example.com", "x'y@example.com"},
      {own, "a_b@example.com", "a_b@example.com"},
      {own, "aab@example.com", std::nullopt},
      {own, "dan@off.example", std::nullopt},
      {own, "info@example.com", std::nullopt},
      {own, "@example.com", std::nullopt},
      {domains, "ann@old.example", "ann@example.com"},
      {domains, "Ann@OLD.example", "ann@example.com"},
      {domains, "info@old.example", "info@example.com"},
      {domains, "x'y@old.example", "x'y@example.com"},
      {domains, "a_b@old.example", "a_b@example.com"},
      {domains, "aab@old.example", std::nullopt},
      {domains, "%@old.example", std::nullopt},
      {domains, "bob@old.example", std::nullopt},
      {domains, "off@old.example", std::nullopt},
      {domains, "nobody@old.example", std::nullopt},
      {domains, "@old.example", std::nullopt},
      {domains, "ann@example.com", std::nullopt},
      {domains, "old.example", std::nullopt},
      {access, "bob@example.com", off},
      {access, "off@example.com", off},
      {access, "x'y@example.com", std::nullopt},
      {access, "ann@example.com", std::nullopt},
      {access, "info@example.com", std::nullopt},
  };
  for (const std::string& t : {aliases, own, domains, access}) {
    for (const std::string& key : kStrangeKeys) cases.push_back({t, key, std::nullopt});
    for (const std::string& key : kStrangeKeys)
      cases.push_back({t, Replaced(key, "example.com", "old.example"), std::nullopt});
  }
  for (const Case& c : cases) {
    try {
      EXPECT_EQ(dir.Query(c.table, c.key), c.value) << c.table << " " << c.key;
    } catch (const DaemonError& e) {
      ADD_FAILURE() << c.table << " " << c.key << ": " << e.what();
    }
  }
  // A domain switched off takes its aliases, its catch-all and its alias domain with it.
  h.Call("PATCH", "/api/v1/domains/example.com", {{"active", false}});
  for (const Case& c : std::vector<Case>{{aliases, "info@example.com", std::nullopt},
                                         {aliases, "@example.com", std::nullopt},
                                         {own, "ann@example.com", std::nullopt},
                                         {domains, "ann@old.example", std::nullopt}}) {
    EXPECT_EQ(dir.Query(c.table, c.key), c.value) << c.table << " " << c.key;
  }
}

// Postfix's and Dovecot's own checks of the configuration, installed in private directories in
// place of /etc/postfix/corvale and /etc/dovecot.
TEST(MailServer, PostconfAndDoveconfAcceptTheFiles) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_conf");
  const auto files = h.Files();
  const auto postfix = InstallPostfix(files);
  const PostfixDir& dir = *postfix;
  const PostconfReport report = dir.Check();
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems) << "\n"
                                       << files.at("main.cf");
  // Every table is in use, through the proxy: on its own, or behind a regexp that lets only the
  // keys through that it can hold.
  const std::string filtered = "pipemap:{regexp:{{/^([^@*.][^@]*)$$/ $${1}}}, ";
  const std::string unicode = "pipemap:{regexp:{{/^([^@]+@.*[^ -~].*)$$/ $${1}}}, ";
  for (const auto& [p, front] : std::vector<std::pair<std::string, std::string>>{
           {"virtual_mailbox_domains", filtered},
           {"virtual_mailbox_maps", ""},
           {"virtual_uid_maps", ""},
           {"virtual_gid_maps", ""},
           {"transport_maps", ""},
           {"relay_domains", filtered},
           {"smtpd_sender_login_maps", ""},
           {"recipient_canonical_maps", unicode}}) {
    const std::string table = "proxy:mysql:" + dir.path() + "/" + p + ".cf";
    EXPECT_NE(report.settings.find(p + " = " + front + table + (front.empty() ? "" : "}") + "\n"),
              std::string::npos)
        << p << "\n"
        << report.settings;
  }
  EXPECT_NE(report.settings.find("virtual_mailbox_base = " + h.dovecot.mail_root() + "\n"),
            std::string::npos)
      << report.settings;

  TempDir etc;
  const std::string sql = etc.write("dovecot-sql.conf.ext", files.at("dovecot-sql.conf.ext"));
  const std::string auth = AuthNaming(files, sql, etc.path() + "/spool");
  const std::string conf_d = etc.write("conf.d/99-corvale.conf", auth);
  const DoveconfReport conf =
      DoveconfCheck("protocols = imap\nssl = no\n!include " + conf_d + "\n");
  EXPECT_TRUE(conf.ok()) << conf.errors;
  EXPECT_NE(conf.config.find("passdb {\n  args = " + sql + "\n  driver = sql\n}"),
            std::string::npos)
      << conf.config;
  EXPECT_NE(conf.config.find("userdb {\n  args = " + sql + "\n  driver = sql\n}"),
            std::string::npos)
      << conf.config;
}

// The files added to the configurations the packages ship, as the README tells an operator: the
// main.cf lines after Debian's own main.cf, and Dovecot's conf.d with 99-corvale.conf and
// dovecot-sql.conf.ext in place and 10-auth.conf no longer including auth-system.
TEST(MailServer, TheFilesFitTheConfigurationsThePackagesShip) {
  SKIP_WITHOUT_DAEMONS();
  const std::filesystem::path stock_main = "/usr/share/postfix/main.cf.debian",
                              stock_dovecot = "/usr/share/dovecot";
  if (!std::filesystem::exists(stock_main) ||
      !std::filesystem::exists(stock_dovecot / "dovecot.conf")) {
    GTEST_SKIP() << "no stock configuration at " << stock_main << " or " << stock_dovecot;
  }
  MailHost h("mail_server_stock");
  const auto files = h.Files();

  auto postfix = InstallPostfix(files);
  std::ifstream debian(stock_main);
  const std::string shipped((std::istreambuf_iterator<char>(debian)), {});
  ASSERT_FALSE(shipped.empty());
  postfix->Write("main.cf",
                 shipped + "\n" +
                     Replaced(files.at("main.cf"), "/etc/postfix/corvale/", postfix->path() + "/"));
  const PostconfReport report = postfix->Check();
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
  EXPECT_NE(report.settings.find("virtual_mailbox_maps = proxy:mysql:"), std::string::npos)
      << report.settings;
  EXPECT_NE(report.settings.find("compatibility_level = "), std::string::npos)  // Debian's own
      << report.settings;

  TempDir etc;
  std::filesystem::copy(stock_dovecot / "conf.d", std::filesystem::path(etc.path()) / "conf.d");
  std::filesystem::copy(stock_dovecot / "dovecot.conf", std::filesystem::path(etc.path()));
  const std::string sql = etc.write("dovecot-sql.conf.ext", files.at("dovecot-sql.conf.ext"));
  etc.write("conf.d/99-corvale.conf", AuthNaming(files, sql, etc.path() + "/spool"));
  std::ifstream in(etc.path() + "/conf.d/10-auth.conf");
  std::string auth((std::istreambuf_iterator<char>(in)), {});
  ASSERT_NE(auth.find("\n!include auth-system.conf.ext"), std::string::npos) << auth;
  auth = Replaced(auth, "\n!include auth-system.conf.ext", "\n#!include auth-system.conf.ext");
  etc.write("conf.d/10-auth.conf", auth);
  // This host has no certificate for the shipped ssl = yes to read; a mail host has one.
  etc.write("conf.d/10-ssl.conf", "ssl = no\n");
  const DoveconfReport conf = DoveconfCheckFile(etc.path() + "/dovecot.conf");
  ASSERT_TRUE(conf.ok()) << conf.errors;
  // Only corvale's passdb and userdb, and corvale's user name characters.
  EXPECT_EQ(Replaced(conf.config, "passdb {\n  args = " + sql + "\n  driver = sql\n}", "")
                .find("passdb {"),
            std::string::npos)
      << conf.config;
  EXPECT_NE(conf.config.find("userdb {\n  args = " + sql + "\n  driver = sql\n}"),
            std::string::npos)
      << conf.config;
  EXPECT_NE(conf.config.find("auth_username_chars = \"abcdefghijklmnopqrstuvwxyz"),
            std::string::npos)
      << conf.config;
}

// Whether Dovecot signs each user in with the password, asked both ways: the passdb look-up and
// an IMAP LOGIN. A refusal must be a refusal, not a failing database.
struct Expected {
  std::string user, password;
  bool ok;
};
void ExpectSignIns(const PrivateDovecot& d, const std::vector<Expected>& cases,
                   const std::string& when) {
  std::vector<PrivateDovecot::Attempt> attempts;
  for (const Expected& c : cases) attempts.push_back({c.user, c.password});
  const auto results = d.SignIns(attempts);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Expected& c = cases[i];
    EXPECT_EQ(results[i].test.answer, c.ok ? Answer::kYes : Answer::kNo)
        << when << ": auth test " << c.user << "\n"
        << results[i].test.output;
    EXPECT_EQ(results[i].imap.ok, c.ok) << when << ": IMAP LOGIN " << c.user << "\n"
                                        << results[i].imap.transcript;
    EXPECT_EQ(results[i].imap.inbox, c.ok) << when << ": SELECT INBOX " << c.user << "\n"
                                           << results[i].imap.transcript;
  }
}

TEST(MailServer, DovecotSignsInTheActiveMailboxesWithTheirPasswords) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_dovecot");
  MakeMailboxes(h);
  StartDovecot(h, h.Files());
  const PrivateDovecot& d = h.dovecot;

  std::vector<Expected> cases;
  for (const std::string user :
       {"ann@example.com", "bob@example.com", "x'y@example.com", "a_b@example.com",
        "sha@example.com", "blf@example.com", "dan@off.example", "lou@lmtp.example"}) {
    cases.push_back({user, Password(user), true});
    cases.push_back({user, Password(user) + "x", false});
  }
  cases.push_back({"Ann@Example.COM", Password("ann@"), true});
  cases.push_back({"nobody@example.com", Password("ann@"), false});
  for (const std::string& user : kStrangeKeys) cases.push_back({user, Password("ann@"), false});
  ExpectSignIns(d, cases, "all active");
  // Dovecot opened the maildirs where Postfix delivers: virtual_mailbox_base and the map's value.
  for (const char* maildir : {"example.com/ann/", "example.com/x'y/", "off.example/dan/"}) {
    EXPECT_TRUE(std::filesystem::is_directory(d.mail_root() + "/" + maildir + "new")) << maildir;
  }

  // The userdb: home, maildir, owner and quota from the settings and the mailbox.
  const std::string root = d.mail_root();
  const struct {
    std::string user;
    std::map<std::string, std::string> fields;
  } users[] = {
      {"ann@example.com",
       {{"home", root + "/example.com/ann"},
        {"mail", "maildir:" + root + "/example.com/ann/"},
        {"uid", std::to_string(kMailUid)},
        {"gid", std::to_string(kMailGid)},
        {"quota_rule", "*:bytes=1048576"}}},
      {"carl@example.com",
       {{"home", root + "/example.com/carl"},
        {"uid", "2001"},
        {"gid", "2002"},
        {"quota_rule", "*:bytes=0"}}},
      {"eve@example.com",
       {{"home", "/srv/homes/eve"}, {"mail", "maildir:" + root + "/eve-maildir/"}}},
      {"x'y@example.com", {{"home", root + "/example.com/x'y"}}},
  };
  for (const auto& u : users) {
    const DoveadmResult r = d.UserLookup(u.user);
    ASSERT_EQ(r.answer, Answer::kYes) << u.user << "\n" << r.output;
    for (const auto& [field, value] : u.fields) {
      const auto it = r.fields.find(field);
      EXPECT_TRUE(it != r.fields.end() && it->second == value)
          << u.user << " " << field << ": want " << value << "\n"
          << r.output;
    }
  }
  EXPECT_EQ(d.UserLookup("nobody@example.com").answer, Answer::kNo);
  // The iterate query lists every active mailbox.
  const std::vector<std::string> all = {"a_b@example.com", "ann@example.com",  "blf@example.com",
                                        "bob@example.com", "carl@example.com", "dan@off.example",
                                        "eve@example.com", "lou@lmtp.example", "sha@example.com",
                                        "x'y@example.com"};
  std::vector<std::string> listed = d.Users();
  std::ranges::sort(listed);
  EXPECT_EQ(listed, all);

  // A changed password works at the next sign-in and the old one no longer.
  h.Call("PATCH", "/api/v1/mailboxes/ann@example.com", {{"password", "pw-ann-changed-43"}});
  ExpectSignIns(d,
                {{"ann@example.com", "pw-ann-changed-43", true},
                 {"ann@example.com", Password("ann@"), false}},
                "password changed");

  // Turned off, a mailbox and a domain's mailboxes no longer sign in, nor are they users.
  Deactivate(h);
  ExpectSignIns(d,
                {{"bob@example.com", Password("bob@"), false},
                 {"dan@off.example", Password("dan@"), false},
                 {"ann@example.com", "pw-ann-changed-43", true}},
                "turned off");
  EXPECT_EQ(d.UserLookup("bob@example.com").answer, Answer::kNo);
  EXPECT_EQ(d.UserLookup("dan@off.example").answer, Answer::kNo);
  listed = d.Users();
  EXPECT_EQ(std::ranges::count(listed, "bob@example.com"), 0);
  EXPECT_EQ(std::ranges::count(listed, "dan@off.example"), 0);
  EXPECT_EQ(listed.size(), all.size() - 2);
  EXPECT_TRUE(d.Problems().empty()) << d.Log();
}

// A statement run in the database of `h` with the login `user`; the client's standard output
// and error and its exit status.
Outcome SqlAs(const MailHost& h, const std::string& user, const std::string& password,
              const std::string& sql) {
  const char* port = std::getenv("CORVALE_TEST_MYSQL_PORT");
  return run({.args = {"--no-defaults", "--protocol=tcp", "--host=127.0.0.1",
                       std::string("--port=") + (port == nullptr ? "" : port), "--user=" + user,
                       "--batch", "--skip-column-names", h.server->database(), "-e", sql},
              .env = {{"MYSQL_PWD", password}},  // not on the command line
              .program = "/usr/bin/mariadb"});
}

TEST(MailServer, TheReadOnlyLoginServesPostfixAndDovecotAndWritesNothing) {
  SKIP_WITHOUT_DAEMONS();
  // A login is the server's, not a database's: made unique to the test, and dropped before and
  // after it.
  const std::string reader = unique_name("mailreader");
  const std::string reader_password = "reader-pw-" + std::to_string(getpid());
  struct DropLogin {
    explicit DropLogin(std::string u) : user(std::move(u)) { Drop(); }
    ~DropLogin() {
      try {
        Drop();
      } catch (const std::exception&) {
      }
    }
    void Drop() const {
      admin_sql("DROP USER IF EXISTS '" + user + "'@'localhost', '" + user + "'@'127.0.0.1'");
    }
    std::string user;
  } drop(reader);
  MailHost h("mail_server_reader",
             {{"MAIL_DB_USER", reader}, {"MAIL_DB_PASSWORD", reader_password}});
  MakeMailboxes(h);
  const auto files = h.Files();
  ASSERT_TRUE(files.contains("mail-db-user.sql"));
  for (const auto& [name, text] : files) {
    if (name.ends_with(".cf") && name != "main.cf" && name != "master.cf") {
      EXPECT_NE(text.find("\nuser = " + reader + "\npassword = " + reader_password + "\n"),
                std::string::npos)
          << name << "\n"
          << text;
    }
  }
  EXPECT_NE(
      files.at("dovecot-sql.conf.ext").find(" user=" + reader + " password=" + reader_password),
      std::string::npos)
      << files.at("dovecot-sql.conf.ext");
  // Before the statements, the login does not exist: the look-ups cannot work by accident.
  const auto tables = InstallPostfix(files);
  const std::string maps = tables->path() + "/virtual_mailbox_maps.cf";
  EXPECT_THROW(tables->Query(maps, "ann@example.com"), DaemonError);

  // Run as the database's administrator, as the file says.
  admin_sql(files.at("mail-db-user.sql"));
  EXPECT_EQ(tables->Query(maps, "ann@example.com"), "example.com/ann/");
  EXPECT_EQ(tables->Query(maps, "nobody@example.com"), std::nullopt);
  EXPECT_EQ(tables->Query(tables->path() + "/virtual_mailbox_domains.cf", "example.com"),
            "example.com");
  EXPECT_EQ(tables->Query(tables->path() + "/transport_maps.cf", "lou@lmtp.example"), kLmtp);
  EXPECT_EQ(tables->Query(tables->path() + "/virtual_uid_maps.cf", "carl@example.com"), "2001");

  StartDovecot(h, files);
  ExpectSignIns(h.dovecot,
                {{"ann@example.com", Password("ann@"), true},
                 {"sha@example.com", Password("sha@"), true},
                 {"ann@example.com", Password("bob@"), false}},
                "read-only login");
  const DoveadmResult ann = h.dovecot.UserLookup("ann@example.com");
  EXPECT_EQ(ann.answer, Answer::kYes) << ann.output;
  EXPECT_EQ(h.dovecot.Users().size(), 10u);
  EXPECT_TRUE(h.dovecot.Problems().empty()) << h.dovecot.Log();

  // It reads the domains and mailboxes, and nothing else; it writes nothing.
  const Outcome count = SqlAs(h, reader, reader_password, "SELECT COUNT(*) FROM mailboxes");
  EXPECT_EQ(count.status, 0) << count.err;
  EXPECT_EQ(count.out, "10\n");
  const struct {
    std::string sql, refusal;
  } refused[] = {
      {"UPDATE mailboxes SET active = 0", "UPDATE command denied"},
      {"UPDATE domains SET transport = 'error:' WHERE domain = 'example.com'",
       "UPDATE command denied"},
      {"INSERT INTO domains (domain) VALUES ('evil.example')", "INSERT command denied"},
      {"DELETE FROM mailboxes", "DELETE command denied"},
      {"SELECT username, password FROM accounts", "SELECT command denied"},
      {"SELECT * FROM logentries", "SELECT command denied"},
      {"CREATE TABLE more (id INT)", "CREATE command denied"},
  };
  for (const auto& r : refused) {
    const Outcome o = SqlAs(h, reader, reader_password, r.sql);
    EXPECT_NE(o.status, 0) << r.sql;
    EXPECT_NE(o.err.find(r.refusal), std::string::npos) << r.sql << ": " << o.err;
  }
  EXPECT_EQ(h.Sql("SELECT COUNT(*) FROM mailboxes WHERE active = 1"), "10\n");
  EXPECT_EQ(h.Sql("SELECT COUNT(*) FROM domains WHERE domain = 'evil.example'"), "0\n");
}

// A deleted mailbox's mail stays on disk; a mailbox made again for its address, for someone
// else, opens a maildir of its own in Dovecot and none of the old owner's mail.
TEST(MailServer, AnAddressMadeAgainOpensNoneOfTheOldMail) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_made_again");
  h.Call("POST", "/api/v1/domains", {{"domain", "example.com"}}, 201);
  const std::string mailboxes = "/api/v1/domains/example.com/mailboxes";
  h.Call("POST", mailboxes, {{"local_part", "bob"}, {"password", "old-owner-pass"}}, 201);
  StartDovecot(h, h.Files());
  const PrivateDovecot& d = h.dovecot;
  // The first sign-in makes the maildir; a message arrives in it as Postfix delivers one.
  ASSERT_TRUE(d.ImapLogin("bob@example.com", "old-owner-pass").inbox);
  const std::string message = d.mail_root() + "/example.com/bob/new/1700000000.M1P1.host";
  { std::ofstream(message) << "From: ann@example.com\r\nSubject: for the old owner\r\n\r\nhi\r\n"; }
  ASSERT_EQ(::chown(message.c_str(), d.uid(), d.gid()), 0);
  const ImapResult old = d.ImapLogin("bob@example.com", "old-owner-pass");
  ASSERT_TRUE(old.inbox) << old.transcript;
  EXPECT_NE(old.transcript.find("* 1 EXISTS"), std::string::npos) << old.transcript;

  h.Call("DELETE", "/api/v1/mailboxes/bob%40example.com", nullptr, 204);
  h.Call("POST", mailboxes, {{"local_part", "bob"}, {"password", "new-owner-pass"}}, 201);
  const ImapResult now = d.ImapLogin("bob@example.com", "new-owner-pass");
  ASSERT_TRUE(now.inbox) << now.transcript << d.Log();
  EXPECT_NE(now.transcript.find("* 0 EXISTS"), std::string::npos) << now.transcript;
  DoveadmResult user = d.UserLookup("bob@example.com");
  EXPECT_NE(user.fields["mail"].find("/example.com/bob-"), std::string::npos) << user.output;
  EXPECT_NE(user.fields["home"].find("/example.com/bob-"), std::string::npos) << user.output;
  // The old mail, where it was (Dovecot moved it from new/ to cur/ when it was seen).
  std::size_t kept = 0;
  for (const char* sub : {"/new", "/cur"}) {
    for (const auto& e :
         std::filesystem::directory_iterator(d.mail_root() + "/example.com/bob" + sub)) {
      kept += e.path().filename().string().starts_with("1700000000.M1P1.host") ? 1 : 0;
    }
  }
  EXPECT_EQ(kept, 1u);
  EXPECT_TRUE(d.Problems().empty()) << d.Log();
}

// A mail owner below the daemons' defaults (Postfix's virtual_minimum_uid of 100, Dovecot's
// first_valid_uid of 500): the files let it through, on a host whose Dovecot has its stock
// setting.
TEST(MailServer, ALowMailOwnerIsLetThrough) {
  SKIP_WITHOUT_DAEMONS();
  MailHost h("mail_server_low_uid", {}, {.uid = 90, .gid = kMailGid});
  MakeMailboxes(h);
  const auto files = h.Files();
  EXPECT_NE(files.at("main.cf").find("\nvirtual_minimum_uid = 90\n"), std::string::npos)
      << files.at("main.cf");
  const PostconfReport report = InstallPostfix(files)->Check();
  EXPECT_TRUE(report.problems.empty()) << ::testing::PrintToString(report.problems);
  EXPECT_NE(report.settings.find("virtual_minimum_uid = 90\n"), std::string::npos)
      << report.settings;
  // Dovecot's stock limit, which the harness would lower for its mail owner.
  StartDovecot(h, files, "first_valid_uid = 500\n");
  DoveadmResult ann = h.dovecot.UserLookup("ann@example.com");
  EXPECT_EQ(ann.fields["uid"], "90") << ann.output;
  ExpectSignIns(h.dovecot, {{"ann@example.com", Password("ann@"), true}}, "mail owner 90");
  EXPECT_TRUE(h.dovecot.Problems().empty()) << h.dovecot.Log();
}

}  // namespace
}  // namespace corvale::testing
