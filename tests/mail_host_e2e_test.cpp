// A whole mail host, proven with real mail: a private Postfix (smtpd and submission on loopback
// ports, default_transport = error) and a private Dovecot (LMTP in that Postfix's spool, IMAP,
// the auth listener, quota, quota-status and the quota dict over SQL), both configured only from
// the files corvale serves, over data made through corvale's API, with the read-only login that
// mail-db-user.sql makes. The test speaks SMTP and IMAP itself.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include "tests/mail_daemons.hpp"
#include "tests/manage_client.hpp"
#include "tests/process.hpp"
#include "tests/smtp_client.hpp"

namespace corvale::testing {
namespace {

const std::string kRoot = "root", kRootPass = "root-pass-123";
constexpr unsigned kMailUid = 2500;
constexpr std::int64_t kQuota = 100 * 1024;  // ann's
const std::string kSender = "someone@elsewhere.test";

#define SKIP_WITHOUT_MAIL_HOST()                                                                  \
  if (const std::string missing = MissingMailHost(); !missing.empty()) {                          \
    GTEST_SKIP() << "a private mail host needs what scripts/deps installs, as root: " << missing; \
  }

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The group Dovecot's dict socket is given to must have a name: the system's "mail" group
// stands for the one mail-host-setup.sh makes.
unsigned MailGid() {
  const group* g = getgrnam("mail");
  return g == nullptr ? 8 : g->gr_gid;
}

// Waits until `done` holds, for at most `seconds`: for what a daemon writes a moment after it
// has answered.
bool WaitFor(const std::function<bool()>& done, double seconds = 20) {
  return WaitUntil(done, seconds);
}

// The read-only login is the server's, not a database's: unique to the test, dropped before and
// after it.
struct ReadOnlyLogin {
  ReadOnlyLogin()
      : user(unique_name("mailhost")), password("mail-host-pw-" + std::to_string(getpid())) {
    Drop();
  }
  ~ReadOnlyLogin() {
    try {
      Drop();
    } catch (const std::exception&) {
    }
  }
  void Drop() const {
    admin_sql("DROP USER IF EXISTS '" + user + "'@'localhost', '" + user + "'@'127.0.0.1'");
  }
  std::string user, password;
};

// corvale's server with the mail settings, the files it serves installed into a private
// Postfix and a private Dovecot, both started.
struct MailHost {
  explicit MailHost(const std::string& name,
                    std::map<std::string, std::optional<std::string>> env = {})
      : dovecot(PrivateDovecot::Options{.uid = kMailUid, .gid = MailGid()}) {
    const Outcome cert = run({.args = {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                       tls.path() + "/key.pem", "-out", tls.path() + "/cert.pem",
                                       "-subj", "/CN=mail.test", "-days", "2"},
                              .program = "/usr/bin/openssl"});
    if (cert.status != 0) throw DaemonError("openssl req: " + cert.err);
    env.merge(std::map<std::string, std::optional<std::string>>{
        {"MAIL_ROOT", dovecot.mail_root()},
        {"MAIL_UID", std::to_string(kMailUid)},
        {"MAIL_GID", std::to_string(MailGid())},
        {"MAIL_HOSTNAME", "mail.test"},
        {"MAIL_TLS_CERT", tls.path() + "/cert.pem"},
        {"MAIL_TLS_KEY", tls.path() + "/key.pem"},
        {"MAIL_DB_USER", login.user},
        {"MAIL_DB_PASSWORD", login.password}});
    server = std::make_unique<ManageServer>(name, std::move(env));
    server->SetUp(kRoot, kRootPass);
  }

  nlohmann::json Call(const std::string& method, const std::string& path,
                      const nlohmann::json& body = nullptr, int status = 200) const {
    const Reply r = server->Api(method, path, kRoot, kRootPass, body);
    EXPECT_EQ(r.status, status) << method << " " << path << " " << body.dump() << ": " << r.body;
    return r.body.empty() || r.status >= 300 ? nlohmann::json() : r.json();
  }

  std::map<std::string, std::string> Files() const {
    std::map<std::string, std::string> files;
    const Reply list = server->Api("GET", "/api/v1/setup/mailserver", kRoot, kRootPass);
    EXPECT_EQ(list.status, 200) << list.body;
    const nlohmann::json listed = list.json();
    EXPECT_FALSE(listed.contains("files_error")) << list.body;
    for (const auto& f : listed["files"]) {
      const std::string name = f["name"];
      const Reply file =
          server->Api("GET", "/api/v1/setup/mailserver/files/" + name, kRoot, kRootPass);
      EXPECT_EQ(file.status, 200) << name << ": " << file.body;
      files[name] = file.body;
    }
    return files;
  }

  // The files where a host puts them, but in the private directories, and both daemons started.
  void Start() {
    const auto files = Files();
    for (const char* needed : {"mail-db-user.sql", "main.cf", "master.cf", "99-corvale.conf",
                               "dovecot-sql.conf.ext", "dovecot-dict-sql.conf.ext"}) {
      if (!files.contains(needed)) throw DaemonError(std::string("no file ") + needed);
    }
    admin_sql(files.at("mail-db-user.sql"));
    for (const auto& [name, text] : files) {
      if (name.ends_with(".cf") && name != "main.cf" && name != "master.cf") {
        postfix.Write(name, text);
      }
    }
    postfix.Start(
        Replaced(files.at("main.cf"), "/etc/postfix/corvale/", postfix.config_dir() + "/"),
        Replaced(files.at("master.cf"), "/etc/postfix/corvale/", postfix.config_dir() + "/"));
    dovecot.Write("dovecot-sql.conf.ext", files.at("dovecot-sql.conf.ext"));
    // As the file says: readable by the dovecot group, which the dict process runs as.
    const std::string dict =
        dovecot.Write("dovecot-dict-sql.conf.ext", files.at("dovecot-dict-sql.conf.ext"));
    const group* dovecot_group = getgrnam("dovecot");
    if (dovecot_group == nullptr || chown(dict.c_str(), 0, dovecot_group->gr_gid) != 0 ||
        chmod(dict.c_str(), 0640) != 0) {
      throw DaemonError("chown " + dict + " to root:dovecot");
    }
    const std::string conf =
        Replaced(Replaced(files.at("99-corvale.conf"), "/etc/dovecot/", dovecot.dir() + "/"),
                 "/var/spool/postfix", postfix.queue_dir());
    // Debian's dovecot.conf adds lmtp to the protocols when dovecot-lmtpd is installed.
    dovecot.Start(conf, "protocols = imap lmtp\n");
  }

  // Waits until Postfix has logged the delivery of a message to `to` as sent, `count` times in
  // all.
  bool Delivered(const std::string& to, std::size_t count) const {
    return WaitFor([&] {
      const std::string log = postfix.Log();
      std::size_t n = 0;
      for (std::size_t at = log.find("to=<" + to + ">"); at != std::string::npos;
           at = log.find("to=<" + to + ">", at + 1)) {
        const auto end = log.find('\n', at);
        if (log.substr(at, end - at).find("status=sent") != std::string::npos) ++n;
      }
      return n >= count;
    });
  }

  std::vector<std::string> Inbox(const std::string& user, const std::string& password) const {
    auto messages = dovecot.ImapMessages(user, password);
    EXPECT_TRUE(messages.has_value()) << user << " cannot sign in over IMAP";
    return messages.value_or(std::vector<std::string>{});
  }

  TempDir tls;
  ReadOnlyLogin login;
  PrivatePostfix postfix;  // before Dovecot, which listens in its spool
  PrivateDovecot dovecot;
  std::unique_ptr<ManageServer> server;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = std::min(text.find('\n', at), text.size());
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string Password(const std::string& address) {
  return "pw-" + address.substr(0, address.find('@')) + "-42";
}

void MakeMailboxes(const MailHost& h) {
  h.Call("POST", "/api/v1/domains", {{"domain", "example.com"}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "off.example"}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "Bücher.example"}}, 201);
  h.Call("POST", "/api/v1/domains", {{"domain", "sink.example"}, {"transport", "discard:sunk"}},
         201);
  for (const auto& [address, quota] :
       std::vector<std::pair<std::string, std::int64_t>>{{"ann@example.com", kQuota},
                                                         {"bob@example.com", 0},
                                                         {"carl@example.com", 0},
                                                         {"dan@off.example", 0},
                                                         {"info@xn--bcher-kva.example", 0},
                                                         {"sam@sink.example", 0}}) {
    const auto at = address.find('@');
    nlohmann::json body = {{"local_part", address.substr(0, at)}, {"password", Password(address)}};
    if (quota > 0) body["quota"] = quota;
    h.Call("POST", "/api/v1/domains/" + address.substr(at + 1) + "/mailboxes", body, 201);
  }
}

// The message as it was sent ends the message as IMAP gives it back: Dovecot and Postfix add
// trace headers above it, and nothing else changes.
void ExpectSame(const std::vector<std::string>& inbox, std::size_t index, const std::string& sent,
                const std::string& who) {
  ASSERT_GT(inbox.size(), index) << who;
  EXPECT_TRUE(inbox[index].ends_with(sent))
      << who << ": message " << index << " came back as\n"
      << inbox[index].substr(0, 1000) << "\n...\n"
      << inbox[index].substr(inbox[index].size() - std::min<std::size_t>(inbox[index].size(), 300));
}

TEST(MailHost, RealMailIsDeliveredThroughLmtpAndRefusedAtRcptWhereItMustBe) {
  SKIP_WITHOUT_MAIL_HOST();
  MailHost h("mail_host_delivery");
  MakeMailboxes(h);
  h.Call("PATCH", "/api/v1/mailboxes/bob@example.com", {{"active", false}});
  h.Call("PATCH", "/api/v1/domains/off.example", {{"active", false}});
  // A local part holding the recipient delimiter would never get its mail: refused, naming the
  // setting, by the API and in an import.
  const Reply plus = h.server->Api("POST", "/api/v1/domains/example.com/mailboxes", kRoot,
                                   kRootPass, {{"local_part", "a+b"}, {"password", "pw-a-b-42-x"}});
  EXPECT_EQ(plus.status, 400) << plus.body;
  EXPECT_NE(plus.body.find("mail.recipient_delimiter"), std::string::npos) << plus.body;
  const Reply imported = h.server->Send(
      "POST", "/api/v1/domains/example.com/mailboxes",
      {{"Authorization", BasicAuthorization(kRoot, kRootPass)}, {"Content-Type", "text/csv"}},
      "local_part,password\r\nc+d,pw-c-d-42-x\r\n");
  EXPECT_EQ(imported.status, 400) << imported.body;
  EXPECT_NE(imported.body.find("mail.recipient_delimiter"), std::string::npos) << imported.body;
  h.Start();
  const int port = h.postfix.smtp_port();

  // Delivered and read back with the same body.
  const std::string first = MakeMessage(kSender, "ann@example.com", "first", 4096);
  Delivery d = SendMessage(port, kSender, {"ann@example.com"}, first);
  ASSERT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text << "\n" << h.postfix.Log() << h.dovecot.Log();
  ASSERT_EQ(d.data.code, 250) << d.data.text;
  ASSERT_TRUE(h.Delivered("ann@example.com", 1)) << h.postfix.Log() << h.dovecot.Log();
  EXPECT_NE(h.postfix.Log().find("relay=mail.test[private/dovecot-lmtp]"), std::string::npos)
      << "not delivered by Dovecot's LMTP:\n"
      << h.postfix.Log();
  std::vector<std::string> inbox = h.Inbox("ann@example.com", Password("ann@"));
  ASSERT_EQ(inbox.size(), 1u);
  ExpectSame(inbox, 0, first, "ann");

  // An address extension reaches the base mailbox, as the same message.
  const std::string tagged = MakeMessage(kSender, "ann+news@example.com", "tagged", 4096);
  d = SendMessage(port, kSender, {"ann+news@example.com"}, tagged);
  ASSERT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text;
  ASSERT_EQ(d.data.code, 250) << d.data.text;
  ASSERT_TRUE(h.Delivered("ann+news@example.com", 1)) << h.postfix.Log() << h.dovecot.Log();
  inbox = h.Inbox("ann@example.com", Password("ann@"));
  ASSERT_EQ(inbox.size(), 2u);
  ExpectSame(inbox, 1, tagged, "ann+news");

  // A domain's own transport is taken instead of Dovecot's LMTP.
  d = SendMessage(port, kSender, {"sam@sink.example"},
                  MakeMessage(kSender, "sam@sink.example", "sunk", 1024));
  ASSERT_EQ(d.data.code, 250) << d.rcpt[0].text << d.data.text;
  EXPECT_TRUE(WaitFor([&] {
    return h.postfix.Log().find("to=<sam@sink.example>, relay=none") != std::string::npos &&
           h.postfix.Log().find("status=sent (sunk)") != std::string::npos;
  })) << h.postfix.Log();

  // Refused at RCPT, with 550: an unknown address, an inactive mailbox, an inactive domain and
  // a domain the host does not serve.
  for (const std::string rcpt :
       {"nobody@example.com", "bob@example.com", "dan@off.example", "ann@not-here.example"}) {
    d = SendMessage(port, kSender, {rcpt}, MakeMessage(kSender, rcpt, "refused", 1024));
    EXPECT_EQ(d.rcpt[0].code, 550) << rcpt << ": " << d.rcpt[0].text;
    EXPECT_EQ(d.data.code, 0) << rcpt;
  }

  // A Unicode address over SMTPUTF8 is found at RCPT and rewritten to the stored A-label (Dovecot
  // 2.3's LMTP takes no SMTPUTF8 mail: UnicodeAddressesOverSmtputf8 delivers it).
  d = SendMessage(port, kSender, {"info@bücher.example"},
                  MakeMessage(kSender, "info@bücher.example", "unicode", 2048), true);
  EXPECT_EQ(d.mail.code, 250) << d.mail.text;
  EXPECT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text;
  EXPECT_EQ(d.data.code, 250) << d.data.text;
  EXPECT_TRUE(WaitFor([&] {
    return h.postfix.Log().find("to=<info@xn--bcher-kva.example>, orig_to=<info@b") !=
           std::string::npos;
  })) << h.postfix.Log();

  // Nothing waits in the queue: every refusal was at RCPT.
  EXPECT_TRUE(WaitFor([&] { return h.postfix.Queued() == 0; })) << h.postfix.Log();
  // And no program of either daemon found fault with its configuration.
  for (const std::string& line : Lines(h.postfix.Log())) {
    EXPECT_EQ(line.find("warning:"), std::string::npos) << line;
  }
  // Dovecot 2.3's quota-status reads no UTF-8 address: it says so and lets Postfix go on (the
  // 250 above), so a Unicode address's quota is checked at delivery only.
  for (const std::string& line : h.dovecot.Problems()) {
    EXPECT_NE(line.find("quota-status("), std::string::npos) << line;
    EXPECT_NE(line.find("invalid recipient address `info@b"), std::string::npos) << line;
  }
}

// With mail.delivery = virtual, Postfix's own delivery writes the maildirs: a Unicode address over
// SMTPUTF8 reaches the mailbox of its A-label and is read back over IMAP.
TEST(MailHost, UnicodeAddressesOverSmtputf8) {
  SKIP_WITHOUT_MAIL_HOST();
  MailHost h("mail_host_unicode", {{"MAIL_DELIVERY", "virtual"}});
  MakeMailboxes(h);
  h.Start();
  const std::string message = MakeMessage(kSender, "info@bücher.example", "unicode", 2048);
  const Delivery d =
      SendMessage(h.postfix.smtp_port(), kSender, {"info@bücher.example"}, message, true);
  ASSERT_EQ(d.mail.code, 250) << d.mail.text;
  ASSERT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text;
  ASSERT_EQ(d.data.code, 250) << d.data.text;
  ASSERT_TRUE(h.Delivered("info@xn--bcher-kva.example", 1)) << h.postfix.Log();
  const std::vector<std::string> inbox = h.Inbox("info@xn--bcher-kva.example", Password("info@"));
  ASSERT_EQ(inbox.size(), 1u);
  ExpectSame(inbox, 0, message, "info@bücher.example");
  // Only an existing mailbox of the Unicode domain is taken.
  const Delivery unknown =
      SendMessage(h.postfix.smtp_port(), kSender, {"nobody@bücher.example"},
                  MakeMessage(kSender, "nobody@bücher.example", "x", 512), true);
  EXPECT_EQ(unknown.rcpt[0].code, 550) << unknown.rcpt[0].text;
}

TEST(MailHost, QuotasAreEnforcedAtRcptAndTheUsageIsInTheDatabaseAndOnThePages) {
  SKIP_WITHOUT_MAIL_HOST();
  MailHost h("mail_host_quota");
  MakeMailboxes(h);
  h.Start();
  const int port = h.postfix.smtp_port();
  const auto usage = [&] {
    return h.server->Sql(
        "SELECT bytes, messages FROM quota_usage WHERE username = 'ann@example.com'");
  };

  // Two messages of 40 KiB fit the 100 KiB; a third does not (with Dovecot's grace of 10 %).
  std::vector<std::string> sent;
  for (int i = 0; i < 2; ++i) {
    sent.push_back(MakeMessage(kSender, "ann@example.com", "fits" + std::to_string(i), 40 * 1024));
    const Delivery d = SendMessage(port, kSender, {"ann@example.com"}, sent.back());
    ASSERT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text;
    ASSERT_EQ(d.data.code, 250) << d.data.text;
    ASSERT_TRUE(h.Delivered("ann@example.com", static_cast<std::size_t>(i + 1)))
        << h.postfix.Log() << h.dovecot.Log();
  }
  // Dovecot writes the usage through its dict as it delivers.
  ASSERT_TRUE(WaitFor([&] { return usage().ends_with("\t2\n"); })) << usage() << h.dovecot.Log();
  const std::int64_t used = std::stoll(usage().substr(0, usage().find('\t')));
  EXPECT_GT(used, 75 * 1024) << usage();
  EXPECT_LT(used, kQuota) << usage();

  const std::string big = MakeMessage(kSender, "ann@example.com", "too-big", 40 * 1024);
  Delivery d = SendMessage(port, kSender, {"ann@example.com"}, big);
  EXPECT_EQ(d.rcpt[0].code, 552) << d.rcpt[0].text;
  EXPECT_NE(d.rcpt[0].text.find("Mailbox is full"), std::string::npos) << d.rcpt[0].text;
  EXPECT_EQ(d.data.code, 0);
  // Each recipient is asked on its own: the same message fits carl's mailbox, not ann's.
  d = SendMessage(port, kSender, {"carl@example.com", "ann@example.com"},
                  MakeMessage(kSender, "carl@example.com", "shared", 40 * 1024));
  EXPECT_EQ(d.rcpt[0].code, 250) << d.rcpt[0].text;
  EXPECT_EQ(d.rcpt[1].code, 552) << d.rcpt[1].text;
  ASSERT_TRUE(h.Delivered("carl@example.com", 1)) << h.postfix.Log();

  // Nothing more was delivered to ann, nothing waits and nothing bounced.
  const std::vector<std::string> inbox = h.Inbox("ann@example.com", Password("ann@"));
  ASSERT_EQ(inbox.size(), 2u);
  ExpectSame(inbox, 0, sent[0], "ann");
  ExpectSame(inbox, 1, sent[1], "ann");
  EXPECT_TRUE(WaitFor([&] { return h.postfix.Queued() == 0; })) << h.postfix.Log();
  EXPECT_EQ(h.postfix.Log().find("status=bounced"), std::string::npos) << h.postfix.Log();
  EXPECT_EQ(usage(), std::to_string(used) + "\t2\n");

  // The pages show the usage against the quota, in readable units, and the domain's sum.
  Browser root = h.server->SignIn(kRoot, kRootPass);
  const std::string shown = fmt::format("{:.1f} KiB", static_cast<double>(used) / 1024);
  const Reply mailbox = h.server->Page(root, "GET", "/mailboxes/ann@example.com");
  ASSERT_EQ(mailbox.status, 200);
  EXPECT_NE(mailbox.body.find(shown + " of 100 KiB"), std::string::npos) << shown << "\n"
                                                                         << mailbox.body;
  const Reply list = h.server->Page(root, "GET", "/domains/example.com/mailboxes");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(shown + " of 100 KiB"), std::string::npos) << list.body;
  const Reply domain = h.server->Page(root, "GET", "/domains/example.com");
  ASSERT_EQ(domain.status, 200);
  EXPECT_NE(domain.body.find("in use"), std::string::npos) << domain.body;
}

// Aliases with real mail: one with three targets, forwarding without and with a copy, a
// catch-all beside mailboxes that keep their own mail, an alias domain, and what is switched off
// refused at RCPT even where a catch-all would take it.
TEST(MailHost, AliasesForwardingCatchAllsAndAliasDomainsDeliverRealMail) {
  SKIP_WITHOUT_MAIL_HOST();
  MailHost h("mail_host_aliases");
  MakeMailboxes(h);
  for (const std::string local : {"zed", "zoe"}) {
    h.Call("POST", "/api/v1/domains/example.com/mailboxes",
           {{"local_part", local}, {"password", Password(local + "@")}}, 201);
  }
  h.Call("PATCH", "/api/v1/mailboxes/zoe@example.com", {{"active", false}});
  h.Call("POST", "/api/v1/domains", {{"domain", "old.example"}}, 201);
  const auto alias = [&](const std::string& domain, const std::string& local,
                         const std::vector<std::string>& go_to, bool active = true) {
    h.Call("POST", "/api/v1/domains/" + domain + "/aliases",
           {{"local_part", local}, {"goto", go_to}, {"active", active}}, 201);
  };
  alias("example.com", "team", {"ann@example.com", "bob@example.com", "carl@example.com"});
  alias("example.com", "", {"ann@example.com"});  // the catch-all
  alias("example.com", "off", {"carl@example.com"}, false);
  alias("old.example", "", {"@example.com"});
  h.Start();
  const int port = h.postfix.smtp_port();
  std::map<std::string, std::vector<std::string>> expected;  // mailbox: the messages, in order
  std::map<std::string, std::size_t> deliveries;             // as Postfix logs them
  const auto send = [&](const std::string& to, const std::vector<std::string>& reaching) {
    const std::string message = MakeMessage(kSender, to, "to-" + to, 2048);
    const Delivery d = SendMessage(port, kSender, {to}, message);
    ASSERT_EQ(d.rcpt[0].code, 250) << to << ": " << d.rcpt[0].text << "\n" << h.postfix.Log();
    ASSERT_EQ(d.data.code, 250) << to << ": " << d.data.text;
    for (const std::string& m : reaching) {
      expected[m].push_back(message);
      ASSERT_TRUE(h.Delivered(m, ++deliveries[m])) << to << " to " << m << "\n"
                                                   << h.postfix.Log() << h.dovecot.Log();
    }
  };
  send("team@example.com", {"ann@example.com", "bob@example.com", "carl@example.com"});
  send("nobody@example.com", {"ann@example.com"});
  send("zed@example.com", {"zed@example.com"});
  send("ann@old.example", {"ann@example.com"});
  send("zed@old.example", {"zed@example.com"});
  // Postfix reads the tables at every message: forwarding made now is in force at once.
  alias("example.com", "carl", {"zed@example.com"});                    // forwarding, no copy
  alias("example.com", "bob", {"zed@example.com", "bob@example.com"});  // forwarding, a copy
  send("carl@example.com", {"zed@example.com"});
  send("bob@example.com", {"zed@example.com", "bob@example.com"});
  // Refused at RCPT: an address of the alias domain that the other domain lacks, a switched-off
  // alias and a switched-off mailbox (where the catch-all would take any other address).
  for (const std::string rcpt : {"nobody@old.example", "off@example.com", "zoe@example.com"}) {
    const Delivery d = SendMessage(port, kSender, {rcpt}, MakeMessage(kSender, rcpt, "no", 512));
    EXPECT_EQ(d.rcpt[0].code, 550) << rcpt << ": " << d.rcpt[0].text;
    EXPECT_EQ(d.data.code, 0) << rcpt;
  }
  // So on the submission port, for a client signed in.
  {
    SmtpSession s(h.postfix.submission_port());
    s.Ehlo();
    ASSERT_EQ(s.StartTls().code, 220);
    s.Ehlo();
    ASSERT_EQ(s.AuthPlain("ann@example.com", Password("ann@")).code, 235);
    EXPECT_EQ(s.Command("MAIL FROM:<ann@example.com>").code, 250);
    for (const std::string rcpt : {"off@example.com", "zoe@example.com"}) {
      const SmtpReply r = s.Command("RCPT TO:<" + rcpt + ">");
      EXPECT_EQ(r.code, 550) << rcpt << ": " << r.text;
    }
    EXPECT_EQ(s.Command("RCPT TO:<team@example.com>").code, 250);
    s.Command("QUIT");
  }
  EXPECT_TRUE(WaitFor([&] { return h.postfix.Queued() == 0; })) << h.postfix.Log();
  for (const std::string box :
       {"ann@example.com", "bob@example.com", "carl@example.com", "zed@example.com"}) {
    const std::vector<std::string> inbox = h.Inbox(box, Password(box.substr(0, box.find('@') + 1)));
    ASSERT_EQ(inbox.size(), expected[box].size()) << box << "\n" << h.postfix.Log();
    for (std::size_t i = 0; i < inbox.size(); ++i) ExpectSame(inbox, i, expected[box][i], box);
  }
  EXPECT_EQ(h.postfix.Log().find("status=bounced"), std::string::npos) << h.postfix.Log();
  for (const std::string& line : Lines(h.postfix.Log())) {
    EXPECT_EQ(line.find("warning:"), std::string::npos) << line;
  }
}

TEST(MailHost, SubmissionSignsInOverTlsAndSendsOnlyAsTheMailboxOwnAddress) {
  SKIP_WITHOUT_MAIL_HOST();
  MailHost h("mail_host_submission");
  MakeMailboxes(h);
  h.Start();
  const int port = h.postfix.submission_port();

  {
    // No AUTH before TLS.
    SmtpSession s(port);
    const SmtpReply ehlo = s.Ehlo();
    ASSERT_TRUE(ehlo.ok()) << ehlo.text;
    EXPECT_EQ(ehlo.text.find("AUTH"), std::string::npos) << ehlo.text;
    EXPECT_NE(ehlo.text.find("STARTTLS"), std::string::npos) << ehlo.text;
    const SmtpReply auth = s.AuthPlain("ann@example.com", Password("ann@"));
    EXPECT_EQ(auth.code, 530) << auth.text;
    const SmtpReply mail = s.Command("MAIL FROM:<ann@example.com>");
    EXPECT_EQ(mail.code, 530) << mail.text;
  }
  {
    // A wrong password.
    SmtpSession s(port);
    s.Ehlo();
    ASSERT_EQ(s.StartTls().code, 220);
    const SmtpReply ehlo = s.Ehlo();
    EXPECT_NE(ehlo.text.find("AUTH PLAIN"), std::string::npos) << ehlo.text;
    const SmtpReply auth = s.AuthPlain("ann@example.com", Password("ann@") + "x");
    EXPECT_EQ(auth.code, 535) << auth.text;
  }
  {
    // Signed in: its own address is accepted as sender, another mailbox's is refused.
    SmtpSession s(port);
    s.Ehlo();
    ASSERT_EQ(s.StartTls().code, 220);
    s.Ehlo();
    const SmtpReply auth = s.AuthPlain("ann@example.com", Password("ann@"));
    ASSERT_EQ(auth.code, 235) << auth.text;
    EXPECT_EQ(s.Command("MAIL FROM:<ann@example.com>").code, 250);
    const SmtpReply rcpt = s.Command("RCPT TO:<carl@example.com>");
    ASSERT_EQ(rcpt.code, 250) << rcpt.text;
    const std::string message = MakeMessage("ann@example.com", "carl@example.com", "sub", 2048);
    const SmtpReply data = s.Data(message);
    ASSERT_EQ(data.code, 250) << data.text;
    ASSERT_TRUE(h.Delivered("carl@example.com", 1)) << h.postfix.Log();
    EXPECT_EQ(s.Command("RSET").code, 250);
    EXPECT_EQ(s.Command("MAIL FROM:<bob@example.com>").code, 250);
    const SmtpReply other = s.Command("RCPT TO:<carl@example.com>");
    EXPECT_EQ(other.code, 553) << other.text;
    EXPECT_NE(other.text.find("not owned by user ann@example.com"), std::string::npos)
        << other.text;
    s.Command("QUIT");
    const std::vector<std::string> inbox = h.Inbox("carl@example.com", Password("carl@"));
    ASSERT_EQ(inbox.size(), 1u);
    ExpectSame(inbox, 0, message, "carl");
  }
  // Port 25 takes no AUTH, with or without TLS: only submission relays.
  {
    SmtpSession s(h.postfix.smtp_port());
    s.Ehlo();
    ASSERT_EQ(s.StartTls().code, 220);
    const SmtpReply ehlo = s.Ehlo();
    EXPECT_EQ(ehlo.text.find("AUTH"), std::string::npos) << ehlo.text;
    EXPECT_EQ(s.Command("MAIL FROM:<ann@example.com>").code, 250);
    EXPECT_EQ(s.Command("RCPT TO:<someone@elsewhere.test>").code, 550);
  }
}

}  // namespace
}  // namespace corvale::testing
