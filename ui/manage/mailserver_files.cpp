/*
 * Turns the settings into the finished text of the files a mail host needs. The dsn is parsed and
 * split into a Server, and its parts are checked before anything is rendered, because the values
 * go into the templates as they stand. They then fill one template context, which every row of
 * kFiles is rendered with in turn. The first failure ends the call with an error, so a caller gets
 * the whole list or none of it.
 */
#include "ui/manage/mailserver_files.hpp"

#include <fmt/format.h>
#include <grp.h>

#include <algorithm>
#include <array>
#include <memory>

#include "lib/mysql/dsn.hpp"
#include "lib/tmpl/template_set.hpp"
#include "lib/tmpl/tree_loader.hpp"
#include "ui/manage/mailserver_templates.hpp"

namespace corvale::ui::manage {
namespace {

// One row of the list. `as` takes the row's own `name` unless a fourth value is given, and an
// empty `dir` means the file has no fixed place on the host.
struct FileKind {
  std::string_view name;
  std::string_view program;
  std::string_view dir;        // where it goes; the main.cf lines go into Postfix's own main.cf
  std::string_view as = name;  // its name there
};

// The order here is the order of the result, and each name needs a template called NAME.twig. Keep
// the size in step with the rows: a larger one compiles, but leaves rows with an empty name.
constexpr std::array<FileKind, 20> kFiles{{
    {"mail-host-setup.sh", "Shell", ""},
    {"main.cf", "Postfix", "/etc/postfix"},
    {"master.cf", "Postfix", "/etc/postfix"},
    {"virtual_mailbox_domains.cf", "Postfix", kPostfixDir},
    {"virtual_mailbox_maps.cf", "Postfix", kPostfixDir},
    {"virtual_alias_maps.cf", "Postfix", kPostfixDir},
    {"virtual_alias_mailboxes.cf", "Postfix", kPostfixDir},
    {"virtual_alias_domain_maps.cf", "Postfix", kPostfixDir},
    {"recipient_access.cf", "Postfix", kPostfixDir},
    {"virtual_uid_maps.cf", "Postfix", kPostfixDir},
    {"virtual_gid_maps.cf", "Postfix", kPostfixDir},
    {"transport_maps.cf", "Postfix", kPostfixDir},
    {"relay_domains.cf", "Postfix", kPostfixDir},
    {"smtpd_sender_login_maps.cf", "Postfix", kPostfixDir},
    {"recipient_canonical_maps.cf", "Postfix", kPostfixDir},
    {"99-corvale.conf", "Dovecot 2.3", "/etc/dovecot/conf.d"},
    {"dovecot-sql.conf.ext", "Dovecot 2.3", kDovecotDir},
    {"dovecot-dict-sql.conf.ext", "Dovecot 2.3", kDovecotDir},
    {"dovecot-2.4-sql.conf", "Dovecot 2.4", "/etc/dovecot/conf.d", "auth-sql.conf.ext"},
    {"mail-db-user.sql", "MariaDB", ""},
}};

// The name of the group `gid` on this host, or the one mail-host-setup.sh gives it: Dovecot names
// the group of a socket, it takes no number.
std::string GroupName(std::int64_t gid) {
  // The entry's strings live in this buffer, so it has to outlast the use of `found`; the return
  // copies the name out. A group whose entry needs more than 16384 bytes makes the call fail and
  // ends in the fallback.
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  // An unknown gid is no error to getgrgid_r: it returns 0 and leaves `found` null, hence both
  // tests.
  if (getgrgid_r(static_cast<gid_t>(gid), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && ConfigSafe(found->gr_name)) {
    return found->gr_name;
  }
  return "vmail";
}

// Postfix and Dovecot keep a low uid from mail unless told otherwise.
constexpr std::int64_t kPostfixMinimumUid = 100;
// Both floors are compared with a strict "less than": a lowest uid of 500 needs no setting, 499
// does.
constexpr std::int64_t kDovecotFirstValidUid = 500;

// Built on the first call and kept until the program ends. If the building throws, the static
// stays unset and the next call tries again.
tmpl::TemplateSet& Templates() {
  static tmpl::TemplateSet* set = [] {
    auto files = MailServerTemplates().Sub("files");
    if (!files) throw std::logic_error("the mail server templates are not in the program");
    std::vector<std::shared_ptr<const tmpl::Loader>> loaders{
        std::make_shared<tmpl::TreeLoader>(*files)};
    return new tmpl::TemplateSet("mail server", std::move(loaders));
  }();
  return *set;
}

// Marks a value to be written without escaping, so the quotes that SqlText adds reach the file as
// quotes. The caller has to make the value fit the syntax it lands in.
tmpl::Value Text(std::string s) { return tmpl::Value::Safe(std::move(s)); }

// Makes a quoted SQL string: a'b becomes 'a\'b'. This counts on the backslash being an escape
// character, MariaDB's default.
std::string SqlText(std::string_view s) {
  std::string out = "'";
  for (const char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// Makes a quoted SQL name, where a backtick is escaped by doubling it: a`b becomes `a``b`.
std::string SqlIdentifier(std::string_view s) {
  std::string out = "`";
  for (const char c : s) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Takes what the value is, not the value itself, so that a password cannot get into the message.
base::Error Unsafe(std::string_view what) {
  return base::Error(fmt::format(
      "the {} cannot be written into Postfix's and Dovecot's files: it holds white space or one "
      "of \" ' ` \\ # $ % < > {{ }} ;",
      what));
}

struct Server {
  bool unix_socket = false;
  std::string host;  // or the socket's path
  std::string port;  // tcp only
};

// Splits the dsn's address into the parts that each program later joins in its own way.
std::expected<Server, base::Error> ServerOf(const mysql::Config& cfg) {
  Server s;
  if (cfg.protocol == "unix") {
    s.unix_socket = true;
    s.host = cfg.address;
  } else if (cfg.protocol == "tcp") {
    // The last colon is the one before the port: "[::1]:3306" splits into "[::1]" and "3306", and
    // the brackets are then taken off to leave "::1".
    const auto colon = cfg.address.rfind(':');
    if (colon == std::string::npos) return std::unexpected(base::Error("the dsn has no port"));
    s.host = cfg.address.substr(0, colon);
    s.port = cfg.address.substr(colon + 1);
    // The size is tested first because front() and back() need a string that is not empty.
    if (s.host.size() >= 2 && s.host.front() == '[' && s.host.back() == ']')
      s.host = s.host.substr(1, s.host.size() - 2);
    // The MySQL client library reads "localhost" as its default Unix socket; the dsn means TCP.
    if (s.host == "localhost") s.host = "127.0.0.1";
  } else {
    return std::unexpected(base::Error(fmt::format(
        "the dsn's protocol {} is neither tcp nor unix, which Postfix and Dovecot speak",
        cfg.protocol)));
  }
  if (!ConfigSafe(s.host)) return std::unexpected(Unsafe("database server's address"));
  return s;
}

bool Local(const Server& s) { return s.unix_socket || s.host == "127.0.0.1" || s.host == "::1"; }

}  // namespace

std::expected<std::vector<ServerFile>, base::Error> MailServerFiles(const Settings& settings,
                                                                    bool masked) {
  auto cfg = mysql::parse_dsn(settings.dsn);
  if (!cfg) return std::unexpected(cfg.error().wrap("dsn"));
  auto server = ServerOf(*cfg);
  if (!server) return std::unexpected(server.error());
  const MailSettings& mail = settings.mail;
  // Without a login of its own for the mail host, the dsn's user and password are used.
  const std::string user = mail.db_user.value_or(cfg->user);
  const std::string password = mail.db_password ? *mail.db_password : cfg->password.value_or("");
  if (cfg->database.empty()) return std::unexpected(base::Error("the dsn names no database"));
  if (!ConfigSafe(cfg->database)) return std::unexpected(Unsafe("database name"));
  if (!ConfigSafe(user)) return std::unexpected(Unsafe("database login"));
  // An empty password is allowed, and is left out of the connect line below. The real password is
  // checked even when masked, so the page and the downloads fail alike.
  if (!password.empty() && !ConfigSafe(password))
    return std::unexpected(Unsafe("database password"));
  const std::string shown = masked ? std::string(kMaskedPassword) : password;

  tmpl::Map db{{"user", Text(user)},
               {"password", Text(shown)},
               {"name", Text(cfg->database)},
               {"name_identifier", Text(SqlIdentifier(cfg->database))},
               {"account_prefix", Text(SqlText(user))},
               {"password_literal", Text(SqlText(shown))}};
  std::string connect;
  if (server->unix_socket) {
    db["hosts"] = Text("unix:" + server->host);
    connect = "host=" + server->host;
  } else {
    // The port is already split off, so a colon left in the host means IPv6. Postfix needs the
    // brackets back, as in inet:[::1]:3306, while Dovecot's connect line takes host=::1 and
    // port=3306 apart.
    const bool v6 = server->host.find(':') != std::string::npos;
    db["hosts"] =
        Text("inet:" + (v6 ? "[" + server->host + "]" : server->host) + ":" + server->port);
    connect = "host=" + server->host + " port=" + server->port;
  }
  connect += " dbname=" + cfg->database + " user=" + user;
  // Tests the real password, since `shown` is never empty when masked and would put a password on
  // the page that the file does not have.
  if (!password.empty()) connect += " password=" + shown;
  tmpl::List grant_hosts;
  // MariaDB accounts are per client host: a client on the socket counts as localhost, one on TCP
  // may be known by its address. For a server elsewhere "%" stands for every host.
  if (Local(*server)) {
    grant_hosts = {Text("localhost"), Text("127.0.0.1")};
  } else {
    grant_hosts = {Text("%")};
  }

  // The lowest uid the mail may have: the settings' own, or the lowest a mailbox may name.
  const std::int64_t lowest_uid = std::min(mail.uid, mail.min_uid);
  // A uid setting is a number, or false when the daemon's own floor will do: uid 5000 with min_uid
  // 200 gives a lowest of 200, so low_uid is false and dovecot_low_uid is 200. In the two regexp
  // maps Postfix reads "$$" as one dollar sign, and the double braces are meant literally, as
  // these strings do not pass through fmt.
  tmpl::Context vars{
      {"db", tmpl::Value(std::move(db))},
      {"dovecot", tmpl::Value(tmpl::Map{{"connect", Text(connect)}})},
      {"dovecot24",
       tmpl::Value(tmpl::Map{{"host", Text(server->host)}, {"port", Text(server->port)}})},
      {"mail",
       tmpl::Value(tmpl::Map{
           {"root", Text(mail.root)},
           {"hostname", Text(mail.hostname)},
           {"lmtp", mail.delivery == MailSettings::Delivery::kLmtp},
           {"tls_cert", Text(mail.tls_cert)},
           {"tls_key", Text(mail.tls_key)},
           {"delimiter", Text(mail.recipient_delimiter)},
           {"delimiter_example", Text(mail.recipient_delimiter.substr(0, 1))},
           {"group", Text(GroupName(mail.gid))},
           {"uid", mail.uid},
           {"gid", mail.gid},
           {"low_uid",
            lowest_uid < kPostfixMinimumUid ? tmpl::Value(lowest_uid) : tmpl::Value(false)},
           {"dovecot_low_uid",
            lowest_uid < kDovecotFirstValidUid ? tmpl::Value(lowest_uid) : tmpl::Value(false)}})},
      {"grant_hosts", tmpl::Value(std::move(grant_hosts))},
      {"local_server", Local(*server)},
      {"postfix_dir", Text(std::string(kPostfixDir))},
      {"postfix_main", Text("/etc/postfix/main.cf")},
      {"dovecot_dir", Text(std::string(kDovecotDir))},
      {"spool", Text(std::string(kPostfixSpool))},
      // A bare domain name passes as it is; an address, ".parent" or "*" gives no result.
      {"domain_keys", Text("regexp:{{/^([^@*.][^@]*)$$/ $${1}}}")},
      // An address whose domain holds a byte beyond ASCII passes; any other key gives none.
      {"unicode_keys", Text("regexp:{{/^([^@]+@.*[^ -~].*)$$/ $${1}}}")},
  };
  std::vector<ServerFile> out;
  for (const FileKind& kind : kFiles) {
    if (kind.name == "mail-db-user.sql" && !mail.db_user) continue;
    auto t = Templates().FromCache(std::string(kind.name) + ".twig");
    if (!t) return std::unexpected(t.error());
    // The one entry that changes from file to file; the rest of the context is shared.
    vars["file"] = Text(std::string(kind.name));
    auto text = (*t)->Execute(vars);
    if (!text) return std::unexpected(text.error());
    // A row without a directory keeps an empty destination instead of "/NAME". The Dovecot 2.4
    // block ends up at /etc/dovecot/conf.d/auth-sql.conf.ext, though its own name and its
    // template's differ.
    out.push_back({.name = std::string(kind.name),
                   .program = std::string(kind.program),
                   .destination = kind.dir.empty()
                                      ? std::string()
                                      : std::string(kind.dir) + "/" + std::string(kind.as),
                   .text = std::move(*text)});
  }
  return out;
}

}  // namespace corvale::ui::manage
