#include "tests/mail_daemons.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <thread>

namespace corvale::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kPostmap = "/usr/sbin/postmap";
constexpr const char* kPostfix = "/usr/sbin/postfix";
constexpr const char* kPostqueue = "/usr/sbin/postqueue";
constexpr const char* kPostfixMaster = "/usr/lib/postfix/sbin/master";
constexpr const char* kLmtpServer = "/usr/lib/dovecot/lmtp";
constexpr const char* kQuotaStatus = "/usr/lib/dovecot/quota-status";
constexpr const char* kDovecotDictMysql = "/usr/lib/dovecot/modules/dict/libdriver_mysql.so";
constexpr const char* kPostconf = "/usr/sbin/postconf";
constexpr const char* kPostfixMysql = "/usr/lib/postfix/postfix-mysql.so";
// The package's stock master.cf, as a host has it before any change.
constexpr const char* kStockMasterCf = "/usr/share/postfix/master.cf.dist";

constexpr const char* kDovecot = "/usr/sbin/dovecot";
constexpr const char* kDoveadm = "/usr/bin/doveadm";
constexpr const char* kDoveconf = "/usr/bin/doveconf";
constexpr const char* kImapServer = "/usr/lib/dovecot/imap";
constexpr const char* kDovecotMysql = "/usr/lib/dovecot/modules/auth/libdriver_mysql.so";

std::string Missing(std::initializer_list<const char*> paths) {
  std::string missing;
  for (const char* p : paths) {
    if (access(p, F_OK) != 0) missing += (missing.empty() ? "" : ", ") + std::string(p);
  }
  return missing;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string Trim(std::string s) {
  const auto begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  const auto end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a file readable by its owner only: configurations here hold a database password.
std::string WritePrivate(const std::string& dir, const std::string& name,
                         const std::string& content) {
  const fs::path p = fs::path(dir) / name;
  fs::create_directories(p.parent_path());
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw DaemonError("write " + p.string() + ": " + std::strerror(errno));
  }
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
  // Postfix waits, in steps of 0.3 seconds, until a configuration file it reads is more than a
  // second old ("let it cool down", as an editor may still be writing it).
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(1));
  return p.string();
}

Outcome RunProgram(const char* program, std::vector<std::string> args) {
  try {
    return run({.args = std::move(args), .program = program});
  } catch (const std::runtime_error& e) {
    throw DaemonError(std::string(program) + ": " + e.what());
  }
}

void AddOnce(std::vector<std::string>& into, const std::string& line) {
  if (!line.empty() && std::ranges::find(into, line) == into.end()) into.push_back(line);
}

// The kind of value a Postfix parameter takes, told from its default value: postconf keeps no
// other record of it.
enum class ValueKind { kText, kNumber, kTime, kBool };

bool Digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool YesOrNo(std::string_view s) {
  const auto is = [&](std::string_view word) {
    return s.size() == word.size() && std::ranges::equal(s, word, [](char a, char b) {
             return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
           });
  };
  return is("yes") || is("no");
}

// A time: a number with an optional unit (seconds, minutes, hours, days, weeks).
bool Time(std::string_view s) {
  if (!s.empty() && std::string_view("smhdw").find(s.back()) != std::string_view::npos) {
    s.remove_suffix(1);
  }
  return Digits(s);
}

ValueKind KindOf(const std::string& default_value) {
  if (YesOrNo(default_value)) return ValueKind::kBool;
  if (Digits(default_value)) return ValueKind::kNumber;
  if (Time(default_value)) return ValueKind::kTime;
  return ValueKind::kText;
}

bool Fits(ValueKind kind, const std::string& value) {
  switch (kind) {
    case ValueKind::kBool:
      return YesOrNo(value);
    case ValueKind::kNumber:
      return Digits(value);
    case ValueKind::kTime:
      return Time(value);
    case ValueKind::kText:
      break;
  }
  return true;
}

const char* KindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kBool:
      return "yes or no";
    case ValueKind::kNumber:
      return "a whole number";
    case ValueKind::kTime:
      return "a time (a number with an optional unit s, m, h, d or w)";
    case ValueKind::kText:
      break;
  }
  return "text";
}

// A connected socket, closed when it goes.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads CRLF-terminated lines from a socket, each within a deadline.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line without its CRLF; nullopt when the peer closed or `seconds` passed.
  std::optional<std::string> Next(double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
      const auto end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[4096];
      const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // The next `n` bytes as they are (an IMAP literal); nullopt as for Next.
  std::optional<std::string> Take(std::size_t n, double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (buffer_.size() < n) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char chunk[65536];
      const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

 private:
  int fd_;
  std::string buffer_;
};

bool SendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// An IMAP astring for `text`: a quoted string where one can carry it (7-bit, no CR, LF or NUL),
// else a non-synchronising literal, which the server announces before login (LITERAL+).
std::string ImapString(const std::string& text) {
  const bool quotable = std::ranges::none_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0 || u == '\r' || u == '\n' || u >= 0x80;
  });
  if (!quotable) return "{" + std::to_string(text.size()) + "+}\r\n" + text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

std::string MissingPostfix() { return Missing({kPostmap, kPostconf, kPostfixMysql}); }

std::string MissingDovecot() {
  return Missing({kDovecot, kDoveadm, kDoveconf, kImapServer, kDovecotMysql});
}

std::string CryptHash(const std::string& prefix, const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn(prefix.c_str(), 0, nullptr, 0, setting, sizeof setting) == nullptr) {
    throw DaemonError("crypt_gensalt " + prefix + ": " + std::strerror(errno));
  }
  const auto data = std::make_unique<crypt_data>();  // 32 KiB: not for the stack
  const char* hash = crypt_rn(password.c_str(), setting, data.get(), sizeof *data);
  if (hash == nullptr || hash[0] == '*') {
    throw DaemonError("crypt " + prefix + ": " + std::strerror(errno));
  }
  return hash;
}

// ---------------------------------------------------------------------------------------------
// Postfix

PostfixDir::PostfixDir(const std::string& main_cf) {
  Write("main.cf", main_cf);
  Write("master.cf", access(kStockMasterCf, R_OK) == 0 ? ReadFile(kStockMasterCf) : "");
}

std::string PostfixDir::Write(const std::string& name, const std::string& content) const {
  return WritePrivate(dir_.path(), name, content);
}

std::optional<std::string> PostfixDir::Query(const std::string& table,
                                             const std::string& key) const {
  if (key == "-") throw DaemonError("postmap: the key \"-\" would read keys from standard input");
  const bool typed = table.find(':') != std::string::npos && !table.starts_with('/');
  const std::string name = typed ? table : "mysql:" + table;
  const Outcome o = RunProgram(kPostmap, {"-c", path(), "-q", key, name});
  if (o.err.empty() && o.status == 0) {
    std::string value = o.out;
    if (value.ends_with('\n')) value.pop_back();
    return value;
  }
  if (o.err.empty() && o.status == 1 && o.out.empty()) return std::nullopt;
  throw DaemonError("postmap -q " + key + " " + name + ": exit status " + std::to_string(o.status) +
                    ": " + o.err);
}

PostconfReport PostfixDir::Check() const {
  PostconfReport report;
  // -n names the parameters main.cf sets and warns of the unknown ones, in main.cf and in the
  // table files that main.cf names; -x expands the values, which warns of undefined $names.
  const Outcome plain = RunProgram(kPostconf, {"-c", path(), "-n"});
  for (const std::string& line : Lines(plain.out)) {
    if (!line.starts_with("config_directory = ")) report.settings += line + "\n";
  }
  for (const std::string& line : Lines(plain.err)) AddOnce(report.problems, line);
  // A fatal error (a line without "=") stops every program alike, each after a second's pause.
  if (plain.status != 0) return report;
  const Outcome expanded = RunProgram(kPostconf, {"-c", path(), "-nx"});
  for (const std::string& line : Lines(expanded.err)) AddOnce(report.problems, line);
  // postconf takes any text for any value; a Postfix program starting up does not. postmap
  // starts as every Postfix program does, reading the global parameters with their types.
  const Outcome started =
      RunProgram(kPostmap, {"-c", path(), "-q", "probe", "inline:{probe=started}"});
  for (const std::string& line : Lines(started.err)) AddOnce(report.problems, line);
  if (started.err.empty() && (started.status != 0 || started.out != "started\n")) {
    AddOnce(report.problems, "postmap: exit status " + std::to_string(started.status) +
                                 " without a word: " + started.out);
  }
  // The parameters of a delivery agent or the SMTP server (virtual_minimum_uid, say) are read
  // only by that program, which a test does not start: their values are checked against the
  // kind of their defaults.
  const Outcome defaults = RunProgram(kPostconf, {"-c", path(), "-d"});
  std::map<std::string, std::string> default_of;
  for (const std::string& line : Lines(defaults.out)) {
    const auto eq = line.find(" = ");
    if (eq != std::string::npos) default_of[line.substr(0, eq)] = line.substr(eq + 3);
  }
  for (const std::string& line : Lines(expanded.out)) {
    const auto eq = line.find(" = ");
    if (eq == std::string::npos) continue;
    const auto d = default_of.find(line.substr(0, eq));
    // compatibility_level's default is 0 but its value a release level such as 3.6.
    if (d == default_of.end() || d->first == "compatibility_level") continue;
    const ValueKind kind = KindOf(d->second);
    if (!Fits(kind, line.substr(eq + 3))) {
      AddOnce(report.problems, "main.cf: " + line + ": Postfix reads " + KindName(kind) +
                                   " here (its default is " + d->second + ")");
    }
  }
  return report;
}

std::optional<std::string> PostmapQuery(const std::string& table, const std::string& key) {
  return PostfixDir().Query(table, key);
}

PostconfReport PostconfCheck(const std::string& main_cf,
                             const std::map<std::string, std::string>& files) {
  PostfixDir dir(main_cf);
  for (const auto& [name, content] : files) dir.Write(name, content);
  return dir.Check();
}

// ---------------------------------------------------------------------------------------------
// Dovecot

DoveconfReport DoveconfCheckFile(const std::string& path) {
  const Outcome o = RunProgram(kDoveconf, {"-c", path, "-n"});
  DoveconfReport report{.status = o.status, .errors = o.err};
  for (const std::string& line : Lines(o.out)) {
    if (!line.starts_with("# ")) report.config += line + "\n";
  }
  return report;
}

DoveconfReport DoveconfCheck(const std::string& conf_text) {
  TempDir dir;
  return DoveconfCheckFile(WritePrivate(dir.path(), "dovecot.conf", conf_text));
}

PrivateDovecot::PrivateDovecot(Options options) : auth_penalty_(options.auth_penalty) {
  const bool root = geteuid() == 0;
  uid_ = options.uid.value_or(root ? 5000 : getuid());
  gid_ = options.gid.value_or(root ? 5000 : getgid());
  // The mail processes, running as uid_, pass through the private directory to the mail root
  // and the base_dir; nobody but its owner may list it.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  mail_root_ = options.mail_root.empty() ? dir_.path() + "/mail" : options.mail_root;
  fs::create_directories(mail_root_);
  if (root) {
    if (chown(mail_root_.c_str(), uid_, gid_) != 0) {
      throw DaemonError("chown " + mail_root_ + ": " + std::strerror(errno));
    }
    fs::permissions(mail_root_, fs::perms::owner_all);
  }
  for (fs::path p = fs::path(mail_root_).parent_path(); !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) break;
    const bool through = (st.st_mode & S_IXOTH) != 0 ||
                         (st.st_uid == uid_ && (st.st_mode & S_IXUSR) != 0) ||
                         (st.st_gid == gid_ && (st.st_mode & S_IXGRP) != 0);
    if (!through) {
      throw DaemonError("mail root " + mail_root_ + ": uid " + std::to_string(uid_) +
                        " cannot pass through " + p.string());
    }
    if (p == p.root_path()) break;
  }
}

PrivateDovecot::~PrivateDovecot() { Stop(); }

std::string PrivateDovecot::Write(const std::string& name, const std::string& content) const {
  return WritePrivate(dir_.path(), name, content);
}

std::string PrivateDovecot::config_file() const { return dir_.path() + "/dovecot.conf"; }

void PrivateDovecot::Start(const std::string& auth, const std::string& settings) {
  if (running()) throw DaemonError("dovecot: already started");
  const std::string auth_file = Write("auth.conf", auth);
  const std::string& d = dir_.path();
  const bool root = geteuid() == 0;
  // The greeting names this instance, so that a wait for the port cannot take another test's
  // server for this one.
  const std::string greeting = "corvale test " + fs::path(d).filename().string();

  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::string conf = "# A private Dovecot for corvale's tests.\n";
    conf += "base_dir = " + d + "/run\n";
    conf += "state_dir = " + d + "/state\n";
    conf += "log_path = " + d + "/dovecot.log\n";
    conf += "protocols = imap\n";
    conf += "listen = 127.0.0.1\n";
    conf += "ssl = no\n";
    conf += "disable_plaintext_auth = no\n";
    conf += "auth_mechanisms = plain login\n";
    conf += "auth_failure_delay = 0\n";
    conf += "login_greeting = " + greeting + "\n";
    conf += "mail_location = maildir:~/Maildir\n";
    conf += "mail_uid = " + std::to_string(uid_) + "\n";
    conf += "mail_gid = " + std::to_string(gid_) + "\n";
    if (uid_ < 500) conf += "first_valid_uid = " + std::to_string(uid_) + "\n";
    if (gid_ < 1) conf += "first_valid_gid = " + std::to_string(gid_) + "\n";
    conf += "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = " +
            std::to_string(port_) + "\n  }\n  inet_listener imaps {\n    port = 0\n  }\n";
    if (!root) conf += "  chroot =\n";
    conf += "}\n";
    if (!root) {
      // Without root every process runs as the test's user: Dovecot cannot change users.
      const passwd* pw = getpwuid(getuid());
      const group* gr = getgrgid(getgid());
      if (pw == nullptr || gr == nullptr) throw DaemonError("dovecot: the test's user has no name");
      conf += "default_internal_user = " + std::string(pw->pw_name) + "\n";
      conf += "default_internal_group = " + std::string(gr->gr_name) + "\n";
      conf += "default_login_user = " + std::string(pw->pw_name) + "\n";
    }
    conf += "service anvil {\n";
    if (!root) conf += "  chroot =\n";
    if (!auth_penalty_) {
      // Without its listener the auth process finds no penalty service and applies none. The
      // base_dir is new for every start: a socket left from an earlier run would make the auth
      // process retry it for five seconds.
      conf += "  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n";
    }
    conf += "}\n";
    conf += settings;
    if (!settings.empty() && !settings.ends_with('\n')) conf += "\n";
    conf += "!include " + auth_file + "\n";
    Write("dovecot.conf", conf);
    if (Launch()) return;
  }
  throw DaemonError("dovecot: no free port after five tries:\n" + Log());
}

bool PrivateDovecot::Launch() {
  const std::string& d = dir_.path();
  std::error_code ec;
  fs::remove_all(d + "/run", ec);
  // The log of an earlier try would be read as this one's.
  fs::remove(d + "/dovecot.log", ec);
  fs::remove(d + "/dovecot.out", ec);
  fs::create_directories(d + "/state");
  const std::string conf = config_file();
  const std::string out = d + "/dovecot.out";
  const std::string greeting = "corvale test " + fs::path(d).filename().string();

  // Everything the child needs is ready before fork: it only calls async-signal-safe functions.
  std::vector<std::string> words = {kDovecot, "-F", "-c", conf};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out_fd < 0 || null_fd < 0) throw DaemonError("dovecot: open " + out + " or /dev/null");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);  // the test ended before the signal was set
    dup2(null_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_fd);
  close(null_fd);
  if (pid < 0) throw DaemonError(std::string("dovecot: fork: ") + std::strerror(errno));
  setpgid(pid, pid);  // either side may run first
  master_ = pid;

  const auto deadline = Clock::now() + std::chrono::seconds(15);
  while (Clock::now() < deadline) {
    int status = 0;
    const bool ended = waitpid(master_, &status, WNOHANG) == master_;
    if (ended) master_ = -1;
    const std::string said = Log();
    if (said.find("Address already in use") != std::string::npos) {
      Stop();
      return false;
    }
    // A process that cannot start (an auth process refusing its passdb, say) is restarted by
    // the master for ever, and the login process never greets: its first word is enough.
    if (ended || said.find(": Fatal: ") != std::string::npos) {
      Stop();
      throw DaemonError("dovecot did not start:\n" + said);
    }
    const int fd = connect_loopback(port_);
    if (fd >= 0) {
      Socket s(fd);
      LineReader reader(fd);
      const auto line = reader.Next(0.5);
      if (line && line->starts_with("* OK") && line->find(greeting) != std::string::npos) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string said = Log();
  Stop();
  throw DaemonError("dovecot did not greet on port " + std::to_string(port_) + ":\n" + said);
}

void PrivateDovecot::Stop() {
  if (master_ <= 0) return;
  const pid_t group = master_;
  // Every process of the group at once: the master alone would signal its children and wait a
  // second or more for them.
  kill(-group, SIGTERM);
  const auto reaped = [&](double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(master_, &status, WNOHANG) == master_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  if (!reaped(10)) {
    kill(-group, SIGKILL);
    reaped(5);
  }
  master_ = -1;
  // Anything of the group still there (after a master that was killed) goes now; children
  // the master left are reaped by init.
  if (kill(-group, 0) == 0) kill(-group, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (kill(-group, 0) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

DoveadmResult PrivateDovecot::Doveadm(const std::vector<std::string>& args) const {
  std::vector<std::string> words = {"-c", config_file()};
  words.insert(words.end(), args.begin(), args.end());
  const Outcome o = RunProgram(kDoveadm, words);
  return {.status = o.status, .output = o.out + o.err};
}

DoveadmResult PrivateDovecot::AuthTest(const std::string& user, const std::string& password) const {
  DoveadmResult r = Doveadm({"auth", "test", user, password});
  bool extra = false, said = false;
  for (const std::string& line : Lines(r.output)) {
    if (line == "extra fields:") {
      extra = true;
    } else if (extra && line.starts_with("  ")) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) r.fields[Trim(line.substr(0, eq))] = line.substr(eq + 1);
    } else if (line.starts_with("passdb: ")) {
      said = line.ends_with(r.status == 0 ? " auth succeeded" : " auth failed");
    } else if (line.find("Error: ") != std::string::npos ||
               line.find("Fatal: ") != std::string::npos) {
      r.answer = Answer::kError;
      return r;
    }
  }
  // doveadm ends with 77 for a refusal, for an auth process it cannot reach and for a database
  // that fails (the passdb says "code=temp_fail" then): only a passdb's plain "auth failed" is a
  // refusal.
  const auto code = r.fields.find("code");
  if (!said) {
    r.answer = Answer::kError;
  } else if (r.status == 0) {
    r.answer = Answer::kYes;
  } else {
    r.answer = r.status == 77 && (code == r.fields.end() || code->second != "temp_fail")
                   ? Answer::kNo
                   : Answer::kError;
  }
  return r;
}

DoveadmResult PrivateDovecot::AuthLookup(const std::string& user) const {
  DoveadmResult r = Doveadm({"auth", "lookup", user});
  r.answer = r.status == 0 ? Answer::kYes : r.status == 67 ? Answer::kNo : Answer::kError;
  for (const std::string& line : Lines(r.output)) {
    const auto colon = line.find(" : ");
    if (line.starts_with("  ") && colon != std::string::npos) {
      r.fields[Trim(line.substr(0, colon))] = line.substr(colon + 3);
    }
  }
  return r;
}

DoveadmResult PrivateDovecot::UserLookup(const std::string& user) const {
  DoveadmResult r = Doveadm({"user", user});
  r.answer = r.status == 0 ? Answer::kYes : r.status == 67 ? Answer::kNo : Answer::kError;
  for (const std::string& line : Lines(r.output)) {
    const auto tab = line.find('\t');
    if (tab != std::string::npos && line != "field\tvalue") {
      r.fields[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  return r;
}

std::vector<std::string> PrivateDovecot::Users() const {
  const DoveadmResult r = Doveadm({"user", "*"});
  if (r.status != 0) {
    throw DaemonError("doveadm user '*': exit status " + std::to_string(r.status) + ": " +
                      r.output);
  }
  std::vector<std::string> users;
  for (const std::string& line : Lines(r.output)) {
    if (!line.empty()) users.push_back(line);
  }
  return users;
}

ImapResult PrivateDovecot::ImapLogin(const std::string& user, const std::string& password) const {
  const std::string where = "imap 127.0.0.1:" + std::to_string(port_);
  const int fd = connect_loopback(port_);
  if (fd < 0) throw DaemonError(where + ": connect: " + std::strerror(errno));
  Socket s(fd);
  LineReader reader(fd);
  ImapResult result;
  const auto greeting = reader.Next(10);
  if (!greeting) throw DaemonError(where + ": no greeting\n" + Log());
  result.greeting = *greeting;
  // The tagged answer to `command`, or nullopt when the server said BYE and closed first. The
  // commands stay out of the transcript: the LOGIN holds the password.
  const auto send = [&](const std::string& tag,
                        const std::string& command) -> std::optional<std::string> {
    const bool sent = SendAll(fd, tag + " " + command + "\r\n");
    while (true) {
      const auto line = reader.Next(10);
      if (!line) {
        if (result.transcript.find("* BYE") != std::string::npos) return std::nullopt;
        throw DaemonError(where + ": no answer to " + (sent ? "" : "the unsent ") +
                          command.substr(0, command.find(' ')) + ":\n" + result.transcript + Log());
      }
      result.transcript += *line + "\n";
      if (line->starts_with(tag + " ")) return line;
    }
  };
  const auto login = send("a", "LOGIN " + ImapString(user) + " " + ImapString(password));
  result.ok = login && login->starts_with("a OK");
  if (result.ok) {
    const auto select = send("b", "SELECT INBOX");
    result.inbox = select && select->starts_with("b OK");
  }
  // A session that failed after its OK (a mail owner Dovecot does not allow, say) has said BYE
  // and answers no more.
  const auto logout = send("c", "LOGOUT");
  if (!logout || !logout->starts_with("c OK")) result.ok = false;
  return result;
}

std::vector<PrivateDovecot::SignIn> PrivateDovecot::SignIns(
    const std::vector<Attempt>& attempts) const {
  // Enough to overlap the waits, few enough for a machine that runs many tests at once.
  constexpr std::size_t kAtOnce = 12;
  std::vector<SignIn> results(attempts.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < attempts.size(); i = next++) {
      results[i].test = AuthTest(attempts[i].user, attempts[i].password);
      results[i].imap = ImapLogin(attempts[i].user, attempts[i].password);
    }
  };
  std::vector<std::future<void>> workers;
  for (std::size_t w = 0; w < std::min(kAtOnce, attempts.size()); ++w) {
    workers.push_back(std::async(std::launch::async, work));
  }
  std::exception_ptr failed;
  for (auto& w : workers) {
    try {
      w.get();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
  return results;
}

std::string PrivateDovecot::Log() const {
  const std::string& d = dir_.path();
  return ReadFile(d + "/dovecot.out") + ReadFile(d + "/dovecot.log");
}

bool PrivateDovecot::WaitForLog(const std::string& text, double seconds) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::vector<std::string> PrivateDovecot::Problems() const {
  std::vector<std::string> problems;
  for (const std::string& line : Lines(Log())) {
    const bool bad =
        line.find("Error: ") != std::string::npos || line.find("Fatal: ") != std::string::npos ||
        line.find("Panic: ") != std::string::npos || line.find("Warning: ") != std::string::npos;
    // The processes' words on the SIGTERM of Stop().
    const bool stopping = line.find(": Warning: Killed with signal 15 ") != std::string::npos ||
                          line.find(": Warning: Shutting down logging for ") != std::string::npos;
    if (bad && !stopping) {
      problems.push_back(line);
    }
  }
  return problems;
}

// ---------------------------------------------------------------------------------------------
// A private Postfix

std::string MissingMailHost() {
  std::string missing = Missing({kPostfix, kPostqueue, kPostfixMaster, kPostmap, kPostfixMysql,
                                 kDovecot, kDoveadm, kImapServer, kLmtpServer, kQuotaStatus,
                                 kDovecotMysql, kDovecotDictMysql, "/usr/bin/openssl"});
  if (geteuid() != 0) missing += (missing.empty() ? "" : ", ") + std::string("root");
  if (getpwnam("postfix") == nullptr || getgrnam("postdrop") == nullptr) {
    missing += (missing.empty() ? "" : ", ") + std::string("the postfix user and postdrop group");
  }
  return missing;
}

namespace {

// The services of the stock master.cf that a mail host runs, none of them chrooted (a private
// queue directory holds no copy of the system's files).
constexpr const char* kMasterServices =
    "pickup    unix  n       -       n       60      1       pickup\n"
    "cleanup   unix  n       -       n       -       0       cleanup\n"
    "qmgr      unix  n       -       n       300     1       qmgr\n"
    "tlsmgr    unix  -       -       n       1000?   1       tlsmgr\n"
    "rewrite   unix  -       -       n       -       -       trivial-rewrite\n"
    "bounce    unix  -       -       n       -       0       bounce\n"
    "defer     unix  -       -       n       -       0       bounce\n"
    "trace     unix  -       -       n       -       0       bounce\n"
    "verify    unix  -       -       n       -       1       verify\n"
    "flush     unix  n       -       n       1000?   0       flush\n"
    "proxymap  unix  -       -       n       -       -       proxymap\n"
    "proxywrite unix -       -       n       -       1       proxymap\n"
    "smtp      unix  -       -       n       -       -       smtp\n"
    "relay     unix  -       -       n       -       -       smtp\n"
    "showq     unix  n       -       n       -       -       showq\n"
    "error     unix  -       -       n       -       -       error\n"
    "retry     unix  -       -       n       -       -       error\n"
    "discard   unix  -       -       n       -       -       discard\n"
    "local     unix  -       n       n       -       -       local\n"
    "virtual   unix  -       n       n       -       -       virtual\n"
    "lmtp      unix  -       -       n       -       -       lmtp\n"
    "anvil     unix  -       -       n       -       1       anvil\n"
    "scache    unix  -       -       n       -       1       scache\n"
    "postlog   unix-dgram n  -       n       -       1       postlogd\n";

// Whether `port` greets with an SMTP 220 line holding `banner`.
bool Greets(int port, const std::string& banner) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  Socket s(fd);
  LineReader reader(fd);
  const auto line = reader.Next(1);
  return line && line->starts_with("220 ") && line->find(banner) != std::string::npos;
}

// Ends the process group `group` led by `leader`, a child of this process.
void EndGroup(pid_t leader) {
  kill(-leader, SIGTERM);
  const auto reaped = [&](double seconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline) {
      int status = 0;
      const pid_t r = waitpid(leader, &status, WNOHANG);
      if (r == leader || (r < 0 && errno == ECHILD)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  if (!reaped(10)) {
    kill(-leader, SIGKILL);
    reaped(5);
  }
  if (kill(-leader, 0) == 0) kill(-leader, SIGKILL);
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (kill(-leader, 0) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

PrivatePostfix::PrivatePostfix() {
  const passwd* pw = getpwnam("postfix");
  if (pw == nullptr) throw DaemonError("postfix: the system has no user postfix");
  // Postfix's processes, running as postfix, pass through the private directory to the queue.
  fs::permissions(dir_.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  config_dir_ = dir_.path() + "/etc";
  queue_dir_ = dir_.path() + "/spool";
  data_dir_ = dir_.path() + "/lib";
  for (const std::string& d : {config_dir_, queue_dir_, data_dir_}) fs::create_directories(d);
  fs::permissions(queue_dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
  if (chown(data_dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
    throw DaemonError("chown " + data_dir_ + ": " + std::strerror(errno));
  }
}

PrivatePostfix::~PrivatePostfix() { Stop(); }

std::string PrivatePostfix::Write(const std::string& name, const std::string& content) const {
  const std::string path = WritePrivate(config_dir_, name, content);
  // As the README installs them: readable by the postfix group, which proxymap runs as.
  const group* postfix = getgrnam("postfix");
  if (postfix == nullptr || chown(path.c_str(), 0, postfix->gr_gid) != 0) {
    throw DaemonError("chown " + path + " to root:postfix: " + std::strerror(errno));
  }
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  return path;
}

std::string PrivatePostfix::Log() const { return ReadFile(dir_.path() + "/maillog"); }

bool PrivatePostfix::WaitForLog(const std::string& text, double seconds) const {
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  while (Log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

int PrivatePostfix::Queued() const {
  const Outcome o = RunProgram(kPostqueue, {"-c", config_dir_, "-j"});
  if (o.status != 0) throw DaemonError("postqueue -j: " + o.err);
  return static_cast<int>(std::ranges::count(o.out, '\n'));
}

void PrivatePostfix::Start(const std::string& main_cf, const std::string& master_cf) {
  if (running()) throw DaemonError("postfix: already started");
  const std::string banner = "corvale test " + fs::path(dir_.path()).filename().string();
  for (int attempt = 0; attempt < 5; ++attempt) {
    smtp_port_ = free_port();
    submission_port_ = free_port();
    if (smtp_port_ == submission_port_) continue;
    // The host's own lines for what this instance sets are left out (Postfix would warn of
    // each one overridden).
    std::string conf;
    for (const std::string& line : Lines(main_cf)) {
      bool own = false;
      for (const char* key : {"inet_interfaces", "inet_protocols", "smtpd_banner",
                              "queue_directory", "data_directory", "default_transport"}) {
        own = own || line.starts_with(std::string(key) + " =");
      }
      if (!own) conf += line + "\n";
    }
    conf += "\n# A private Postfix for corvale's tests.\n";
    conf += "queue_directory = " + queue_dir_ + "\n";
    conf += "data_directory = " + data_dir_ + "\n";
    conf += "mail_owner = postfix\nsetgid_group = postdrop\n";
    conf += "inet_interfaces = 127.0.0.1\ninet_protocols = ipv4\n";
    conf += "maillog_file = " + dir_.path() + "/maillog\n";
    conf += "maillog_file_prefixes = " + dir_.path() + "\n";
    conf += "default_transport = error:this test host sends mail nowhere\n";
    conf += "smtpd_banner = $myhostname ESMTP " + banner + "\n";
    conf += "smtpd_error_sleep_time = 0\n";
    conf += "smtpd_client_connection_count_limit = 0\nsmtpd_client_connection_rate_limit = 0\n";
    Write("main.cf", conf);
    std::string master = "127.0.0.1:" + std::to_string(smtp_port_) +
                         " inet  n       -       n       -       -       smtpd\n";
    master += kMasterServices;
    std::string extra = master_cf;
    const std::string submission = "submission inet";
    if (const auto at = extra.find("\n" + submission); at != std::string::npos) {
      extra.replace(at + 1, submission.size(),
                    "127.0.0.1:" + std::to_string(submission_port_) + " inet");
    } else if (extra.starts_with(submission)) {
      extra.replace(0, submission.size(),
                    "127.0.0.1:" + std::to_string(submission_port_) + " inet");
    }
    master += extra;
    Write("master.cf", master);

    // `postfix check` makes the queue's directories with their owners and modes.
    std::error_code ec;
    fs::remove(dir_.path() + "/maillog", ec);
    const Outcome checked = RunProgram(kPostfix, {"-c", config_dir_, "check"});
    if (checked.status != 0) {
      throw DaemonError("postfix check: exit status " + std::to_string(checked.status) + ": " +
                        checked.err + Log());
    }

    // The master changes its credentials as it starts, which clears a parent-death signal: a
    // shell that keeps it gets the signal instead, and ends the master's process group then (or
    // when Stop() sends it SIGTERM), waiting for the master to go.
    std::vector<std::string> words = {
        "/bin/sh", "-c",
        "\"$0\" -c \"$1\" -s & pid=$!\n"
        "trap 'kill -TERM -- -$pid 2>/dev/null || kill -TERM $pid; wait $pid; exit 0' TERM\n"
        "wait $pid\n",
        kPostfixMaster, config_dir_};
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string env_config = "MAIL_CONFIG=" + config_dir_;
    std::vector<char*> envp = {const_cast<char*>(env_config.c_str()),
                               const_cast<char*>("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), nullptr};
    const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    const int out_fd = open((dir_.path() + "/master.out").c_str(),
                            O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (null_fd < 0 || out_fd < 0) throw DaemonError("postfix: open /dev/null or master.out");
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The master makes itself the leader of a session (and so of a process group) of its own,
    // which it cannot when it leads a group already: no setpgid for the shell either.
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      dup2(null_fd, 0);
      dup2(out_fd, 1);
      dup2(out_fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(null_fd);
    close(out_fd);
    if (pid < 0) throw DaemonError(std::string("postfix: fork: ") + std::strerror(errno));
    master_ = pid;

    bool taken = false;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      int status = 0;
      const bool ended = waitpid(master_, &status, WNOHANG) == master_;
      const std::string said = Log() + ReadFile(dir_.path() + "/master.out");
      if (said.find("Address already in use") != std::string::npos) {
        if (ended) master_ = -1;
        taken = true;
        break;
      }
      if (ended || said.find("fatal: ") != std::string::npos) {
        if (ended) master_ = -1;
        Stop();
        throw DaemonError("postfix did not start:\n" + said);
      }
      if (Greets(smtp_port_, banner) && Greets(submission_port_, banner)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Stop();
    if (!taken) throw DaemonError("postfix did not greet:\n" + Log());
  }
  throw DaemonError("postfix: no free ports after five tries:\n" + Log());
}

void PrivatePostfix::Stop() {
  if (master_ <= 0) return;
  // The keeping shell ends the master's group and waits for it; what is left after that (a
  // master that did not start its session) is killed by its pid file's word.
  const std::string pid_file = queue_dir_ + "/pid/master.pid";
  kill(master_, SIGTERM);
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  int status = 0;
  while (waitpid(master_, &status, WNOHANG) == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (kill(master_, 0) == 0) {
    kill(master_, SIGKILL);
    waitpid(master_, &status, 0);
  }
  master_ = -1;
  const std::string recorded = Trim(ReadFile(pid_file));
  const pid_t master = recorded.empty() ? 0 : static_cast<pid_t>(std::atoi(recorded.c_str()));
  if (master > 1 && kill(master, 0) == 0) {
    std::ifstream cmdline("/proc/" + std::to_string(master) + "/cmdline");
    std::string words((std::istreambuf_iterator<char>(cmdline)), {});
    if (words.find(config_dir_) != std::string::npos) EndGroup(master);
  }
}

std::optional<std::vector<std::string>> PrivateDovecot::ImapMessages(
    const std::string& user, const std::string& password) const {
  const std::string where = "imap 127.0.0.1:" + std::to_string(port_);
  const int fd = connect_loopback(port_);
  if (fd < 0) throw DaemonError(where + ": connect: " + std::strerror(errno));
  Socket s(fd);
  LineReader reader(fd);
  if (!reader.Next(10)) throw DaemonError(where + ": no greeting\n" + Log());
  std::vector<std::string> messages;
  // The tagged answer to `command`; each literal of an untagged FETCH goes to `messages`.
  const auto send = [&](const std::string& tag, const std::string& command) -> std::string {
    if (!SendAll(fd, tag + " " + command + "\r\n")) throw DaemonError(where + ": send");
    std::string said;
    while (true) {
      const auto line = reader.Next(10);
      if (!line) throw DaemonError(where + ": no answer to " + tag + ":\n" + said + Log());
      said += *line + "\n";
      if (line->starts_with(tag + " ")) return *line;
      if (line->starts_with("* ") && line->ends_with("}")) {
        const auto open = line->rfind('{');
        const std::size_t n = std::stoul(line->substr(open + 1, line->size() - open - 2));
        const auto literal = reader.Take(n, 10);
        if (!literal) throw DaemonError(where + ": a literal cut short");
        messages.push_back(*literal);
        if (!reader.Next(10)) throw DaemonError(where + ": no end of FETCH");
      }
    }
  };
  if (!send("a", "LOGIN " + ImapString(user) + " " + ImapString(password)).starts_with("a OK")) {
    send("z", "LOGOUT");
    return std::nullopt;
  }
  const std::string selected = send("b", "SELECT INBOX");
  if (!selected.starts_with("b OK")) throw DaemonError(where + ": SELECT INBOX: " + selected);
  const std::string fetched = send("c", "FETCH 1:* (BODY.PEEK[])");
  // An empty INBOX answers "c BAD" or "c NO" to 1:*, depending on the version; no message either
  // way.
  (void)fetched;
  send("d", "LOGOUT");
  return messages;
}

}  // namespace corvale::testing
