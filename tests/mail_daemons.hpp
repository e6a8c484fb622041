// Test support for the mail daemons that read corvale's database: Postfix's table look-ups and
// configuration checks in a private configuration directory, and a private Dovecot instance with
// its own directories and IMAP port. Nothing here reads, needs or changes the system's own
// Postfix or Dovecot configuration, and no mail service of the system is started.
//
// Failures of the tools themselves (a program that cannot run, a table that cannot be read, a
// server that does not start) throw DaemonError with the program's own words; what a test asks
// about (found or not, accepted or refused, the warnings of a configuration) is returned.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/process.hpp"

namespace corvale::testing {

// A mail daemon's program failed in a way that is not an answer to the question asked.
class DaemonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What is missing to run Postfix's look-ups (postmap, postconf and the MySQL map type) or a
// private Dovecot (dovecot, doveadm, doveconf, the IMAP server and the MySQL driver): an empty
// text when all is installed, else the missing files, for a GTEST_SKIP message.
std::string MissingPostfix();
std::string MissingDovecot();

// A crypt(3) hash of `password` with a fresh salt for the method whose prefix is `prefix`
// ("$6$" for SHA-512, "$2y$" for bcrypt), at the method's default cost, as another system would
// have stored it. Throws DaemonError when libxcrypt cannot make one.
std::string CryptHash(const std::string& prefix, const std::string& password);

// ---------------------------------------------------------------------------------------------
// Postfix

// The diagnostics of a Postfix configuration.
struct PostconfReport {
  // `postconf -n`: the parameters main.cf sets, "name = value" one a line, unexpanded; the
  // config_directory line that the private directory brings is left out.
  std::string settings;
  // Every "warning:", "error:" or "fatal:" line that postconf printed for main.cf, master.cf and
  // the table files main.cf names (unused or undefined parameters, unreadable table files, a line
  // without "="), and those of postmap starting on that main.cf (a global parameter's value that
  // is not a number where Postfix needs one); in order, each once, as printed. Then a line
  // "main.cf: NAME = VALUE: Postfix reads ... here" for each parameter whose expanded value is
  // not of the kind of its default (a whole number, a time, yes or no): the parameters of the
  // delivery agents and the SMTP server are read only by them, which nothing here starts.
  std::vector<std::string> problems;
};

// A private Postfix configuration directory: main.cf, master.cf (the package's stock one, as a
// host has it, or an empty one) and any table files a test writes there. Removed when it goes.
class PostfixDir {
 public:
  // The directory with `main_cf` as main.cf. main.cf may name files of the directory as
  // "$config_directory/NAME", which Postfix itself expands.
  explicit PostfixDir(const std::string& main_cf = {});
  PostfixDir(const PostfixDir&) = delete;
  PostfixDir& operator=(const PostfixDir&) = delete;

  const std::string& path() const { return dir_.path(); }
  // Writes `content` to the file `name` of the directory (main.cf and master.cf too) and
  // returns its path. Mode 0600: table files hold a database password. The file is dated a
  // minute back: Postfix waits until a configuration file is more than a second old.
  std::string Write(const std::string& name, const std::string& content) const;

  // `postmap -c DIR -q KEY TABLE`: the value found (several rows come back joined with commas,
  // as Postfix joins them), or nullopt when the table has no such key. `table` is "TYPE:NAME"
  // ("mysql:/path/file.cf", "inline:{a=b}") or the path of a mysql_table(5) file. postmap folds
  // the key to lower case before it looks it up, as the daemons do. Throws DaemonError when
  // postmap prints anything on standard error (a database it cannot reach, a query the server
  // refuses, a bad table file: postmap's exit status is 1 then, as for a missing key) or ends in
  // any other way; and for the key "-", which postmap would read as "keys from standard input".
  std::optional<std::string> Query(const std::string& table, const std::string& key) const;

  // The diagnostics of the directory's main.cf (see PostconfReport). Throws DaemonError only
  // when postconf or postmap cannot be run. Postfix pauses a second before it ends on a fatal
  // error, so a check that meets one takes that long (only postconf's, when it is postconf's).
  PostconfReport Check() const;

 private:
  TempDir dir_;
};

// A Postfix of its own, running: configuration, queue and data directories in a private
// directory, smtpd and the submission service on free 127.0.0.1 ports, its log in a file, and no
// destination but the virtual ones of its main.cf (default_transport = error, so nothing can
// leave the machine). Needs root (Postfix runs its daemons as the user postfix) and the system's
// postfix user and postdrop group, which the package makes.
//
// The master runs in the foreground as a child of the test, with SIGTERM as its parent-death
// signal; Stop() and the destructor end it and every process it started.
class PrivatePostfix {
 public:
  // Makes the private directories; starts nothing.
  PrivatePostfix();
  ~PrivatePostfix();
  PrivatePostfix(const PrivatePostfix&) = delete;
  PrivatePostfix& operator=(const PrivatePostfix&) = delete;

  // Writes a file of the configuration directory (a table file, say) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

  // Starts Postfix with `main_cf` (the file as a host has it) followed by this instance's own
  // settings (directories, loopback only, the log file, default_transport = error), and a
  // master.cf of the stock services without chroot followed by `master_cf` (the host's added
  // lines) with "submission inet" bound to a free loopback port. Returns once smtpd greets on
  // both ports. Throws DaemonError with the log when `postfix check` or the master fails.
  void Start(const std::string& main_cf, const std::string& master_cf = {});
  void Stop();
  bool running() const { return master_ > 0; }

  int smtp_port() const { return smtp_port_; }
  int submission_port() const { return submission_port_; }
  const std::string& config_dir() const { return config_dir_; }
  // The queue directory: Postfix's spool, where Dovecot's LMTP and auth listen for it.
  const std::string& queue_dir() const { return queue_dir_; }

  std::string Log() const;
  // Waits until the log holds `text` (true) or `seconds` pass (false).
  bool WaitForLog(const std::string& text, double seconds = 20) const;
  // How many messages the queue holds (postqueue -p).
  int Queued() const;

 private:
  TempDir dir_;
  std::string config_dir_, queue_dir_, data_dir_;
  int smtp_port_ = 0, submission_port_ = 0;
  int master_ = -1;
};

// What is missing to run a private Postfix with a private Dovecot delivering through LMTP: an
// empty text when all is there.
std::string MissingMailHost();

// Query in a fresh PostfixDir with an empty main.cf (postmap needs one to start).
std::optional<std::string> PostmapQuery(const std::string& table, const std::string& key);
// Check of a fresh PostfixDir holding `main_cf` and `files` (name to content) beside it.
PostconfReport PostconfCheck(const std::string& main_cf,
                             const std::map<std::string, std::string>& files = {});

// ---------------------------------------------------------------------------------------------
// Dovecot

// What `doveconf -n` says of a configuration. doveconf checks the syntax and the names of the
// settings and sections of dovecot.conf and the files it includes; it does not open the files
// that passdb and userdb `args` name (a private Dovecot's auth process does: see Problems()).
struct DoveconfReport {
  int status = -1;
  std::string config;  // the settings that differ from the defaults, without the "#" header
  std::string errors;  // standard error: "doveconf: Fatal: Error in configuration file ..."
  bool ok() const { return status == 0 && errors.empty(); }
};
// `conf_text` written to a file of its own (it may !include absolute paths).
DoveconfReport DoveconfCheck(const std::string& conf_text);
DoveconfReport DoveconfCheckFile(const std::string& path);

// The answer of a doveadm question, or kError when doveadm could not answer it (the auth
// process failed to start, the database is unreachable): a test that expects a refusal must not
// pass on a broken setup.
enum class Answer { kYes, kNo, kError };

struct DoveadmResult {
  Answer answer = Answer::kError;
  int status = -1;                            // doveadm's exit status: 0, 77 refused, 67 no user
  std::map<std::string, std::string> fields;  // the fields doveadm printed (see each method)
  std::string output;                         // standard output and standard error
};

struct ImapResult {
  // The LOGIN's tagged answer was OK and the session went on to answer LOGOUT: a session whose
  // start failed after the OK ("OK Logged in, but initialization failed", then BYE) is no
  // sign-in.
  bool ok = false;
  bool inbox = false;      // after the LOGIN, SELECT INBOX answered OK: the mail store opened
  std::string greeting;    // the server's first line
  std::string transcript;  // every line the server sent after the greeting
};

// A Dovecot 2.3 of its own: configuration, base_dir, state_dir and log in a private directory,
// IMAP (no TLS, plaintext LOGIN and AUTHENTICATE PLAIN/LOGIN allowed) on a free 127.0.0.1 port,
// no other protocol. Authentication is what the test gives to Start(), so a generated
// passdb/userdb fragment and SQL file are tested as they are. The failure delay and the growing
// penalty for repeated failures are turned off so that refusals answer within half a second.
//
// Mail: the processes of a mailbox run as uid()/gid(): 5000/5000 when the test runs as root,
// else the test's own uid and gid, and then every Dovecot process runs as the test's user
// (internal and login users set to it, chroots off). Those are also mail_uid/mail_gid, for a
// userdb that returns none. The mail root is created if it does not exist and, when the test
// runs as root, given to uid()/gid() with mode 0700; every directory above it must let that uid
// through (the private directory does).
//
// The Dovecot master runs in the foreground as a child of the test in a process group of its
// own, with SIGTERM as its parent-death signal (the test process or the thread that started
// it ending stops it); Stop() and the destructor end it and everything it started.
class PrivateDovecot {
 public:
  struct Options {
    std::string mail_root;             // empty: the directory "mail" of the private directory
    std::optional<unsigned> uid, gid;  // the mail owner; see above for the default
    bool auth_penalty = false;         // keep Dovecot's penalty for repeated failures
  };

  // Makes the private directory and the mail root; starts nothing.
  PrivateDovecot() : PrivateDovecot(Options{}) {}
  explicit PrivateDovecot(Options options);
  ~PrivateDovecot();
  PrivateDovecot(const PrivateDovecot&) = delete;
  PrivateDovecot& operator=(const PrivateDovecot&) = delete;

  // Writes `content` to the file `name` of the private directory (mode 0600) and returns its
  // path: the SQL file that passdb and userdb `args` name, for instance.
  std::string Write(const std::string& name, const std::string& content) const;

  // Writes dovecot.conf (the settings above, then `settings`, which may override them, then
  // `auth`, the passdb and userdb blocks) and starts Dovecot; returns once the IMAP port greets.
  // Throws DaemonError with the log when Dovecot refuses the configuration, a process of it
  // logs a fatal error while it starts (an auth process that cannot read its passdb's file, an
  // unknown driver) or it does not greet within 15 seconds; a port taken meanwhile by another
  // test is retried on another port.
  void Start(const std::string& auth, const std::string& settings = {});
  // Stops Dovecot (SIGTERM to all its processes, SIGKILL for what remains after ten seconds)
  // and returns once no process of it is left. Safe to call when not running.
  void Stop();
  bool running() const { return master_ > 0; }

  // `doveadm -c CONF auth test USER PASSWORD`: a passdb look-up with the password checked. kYes
  // when it succeeded, kNo when the passdb refused the password or knows no such user, kError
  // for anything else (doveadm's status is 77 then too: a passdb whose database fails answers
  // "code=temp_fail", an auth process that is not there an error); fields are the "extra fields"
  // it printed ("user", "code", ...).
  DoveadmResult AuthTest(const std::string& user, const std::string& password) const;
  // `doveadm -c CONF auth lookup USER`: the passdb look-up without a password check. kYes when
  // the user exists; fields as printed ("user", ...; the password is not shown).
  DoveadmResult AuthLookup(const std::string& user) const;
  // `doveadm -c CONF user USER`: the userdb look-up. kYes when the user exists; fields are what
  // the userdb returned ("home", "uid", "gid", "quota_rule", ...) and "mail", which doveadm
  // shows from mail_location when the userdb returns none. Against a database that refuses the
  // login, this and Users() wait a minute for Dovecot's query timeout before kError.
  DoveadmResult UserLookup(const std::string& user) const;
  // `doveadm -c CONF user '*'`: the users the userdb's iterate_query lists, in its order.
  std::vector<std::string> Users() const;

  // A real IMAP session on the port: the greeting, `a LOGIN user password` (quoted strings, or
  // literals for text a quoted string cannot carry), `b SELECT INBOX` when it was accepted (which
  // creates the mailbox's maildir on first use), then `c LOGOUT`. Throws DaemonError when the
  // server cannot be reached or leaves a command unanswered for ten seconds.
  ImapResult ImapLogin(const std::string& user, const std::string& password) const;
  // Every message of the user's INBOX, whole (BODY.PEEK[]), in order, over a real IMAP session;
  // nullopt when the LOGIN is refused. Throws DaemonError as ImapLogin does.
  std::optional<std::vector<std::string>> ImapMessages(const std::string& user,
                                                       const std::string& password) const;

  // AuthTest and ImapLogin for each attempt, several attempts at a time: each refusal waits for
  // Dovecot's failure timer (up to half a second), and these wait together. The answers come in
  // the order of `attempts`; the first DaemonError of any attempt is thrown once all have ended.
  struct Attempt {
    std::string user, password;
  };
  struct SignIn {
    DoveadmResult test;
    ImapResult imap;
  };
  std::vector<SignIn> SignIns(const std::vector<Attempt>& attempts) const;

  // The log so far, and its lines that say Error, Fatal, Panic or Warning (for "none expected"),
  // but for the words of the processes that Stop() ended.
  std::string Log() const;
  std::vector<std::string> Problems() const;
  // Waits until the log holds `text` (true) or `seconds` pass (false): Dovecot's log process
  // writes what the others tell it a moment after they have answered.
  bool WaitForLog(const std::string& text, double seconds = 5) const;

  const std::string& dir() const { return dir_.path(); }
  const std::string& mail_root() const { return mail_root_; }
  std::string config_file() const;
  int port() const { return port_; }
  unsigned uid() const { return uid_; }
  unsigned gid() const { return gid_; }

 private:
  DoveadmResult Doveadm(const std::vector<std::string>& args) const;
  bool Launch();  // one try on a fresh port; false when the port was taken

  TempDir dir_;
  std::string mail_root_;
  unsigned uid_ = 0, gid_ = 0;
  bool auth_penalty_ = false;
  int port_ = 0;
  int master_ = -1;  // the master's process id (and group) while it runs
};

}  // namespace corvale::testing
