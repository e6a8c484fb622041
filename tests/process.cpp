/*
 * Starts programs with posix_spawn and moves bytes between them and a test. spawn() makes the
 * pipes and the child for both run(), which drains the output in the calling thread until it ends,
 * and Background, whose reader thread appends to strings shared under one mutex. In Background the
 * program is reaped first, and only then is the reader stopped and joined. The rest gives a test
 * its surroundings: claimed ports, raw socket exchanges, databases made through the mariadb
 * client, and temporary directories.
 */
#include "tests/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

extern char** environ;

namespace corvale::testing {

// The build names both; CORVALE_BINARY in the environment points the tests at another binary.
std::string corvale_binary() {
  const char* p = std::getenv("CORVALE_BINARY");
  // An empty variable counts as unset, so the built path is used.
  return p != nullptr && *p != '\0' ? p : CORVALE_BINARY_PATH;
}

std::string source_dir() { return CORVALE_SOURCE_PATH; }

namespace {

pid_t spawn(const Run& r, int* out_fd, int* err_fd, int* in_fd) {
  const std::string program = r.program.empty() ? corvale_binary() : r.program;
  std::vector<std::string> argv_text{r.argv0.empty() ? program : r.argv0};
  argv_text.insert(argv_text.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_text is complete: growing the vector moves its strings
  // and would leave earlier pointers dangling. env_text and envp below keep the same order.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Splits at the first '=', so "A=b=c" becomes the name A with the value "b=c". An entry
    // without '=' is dropped.
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // The overrides come after the inherited variables, so they win: a value replaces, nullopt
  // removes.
  for (const auto& [k, v] : r.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  // Close-on-exec keeps the original pipe ends out of the program. The copies that dup2 makes as
  // 0, 1 and 2 do not carry the flag, so those are what it keeps.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (r.stdout_mode == Run::Stdout::kClosed) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  // Without a reader the test's end goes before the spawn, so under kNoReader the program's first
  // write already finds a broken pipe. The -1 tells the callers that there is no output to read.
  if (r.stdout_mode != Run::Stdout::kPipe) {
    close(out[0]);
    out[0] = -1;
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The directory changes in the child alone, before the program is executed, so a relative
  // program path is looked up from cwd.
  if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, r.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop its copies of the child's ends. While it held out[1] or err[1], reading
  // those pipes would never reach the end.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawn returns the error number itself, so rc goes to strerror and not errno.
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  *out_fd = out[0];
  *err_fd = err[0];
  *in_fd = in[1];
  return pid;
}

// Folds a wait status into one number as a shell does: exit code 3 stays 3, and an end by SIGTERM
// (15) gives 128 + 15 = 143.
int exit_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

Outcome run(const Run& r) {
  int out_fd = -1, err_fd = -1, in_fd = -1;
  const pid_t pid = spawn(r, &out_fd, &err_fd, &in_fd);
  if (!r.stdin_text.empty()) {
    (void)!write(in_fd, r.stdin_text.data(), r.stdin_text.size());
  }
  // Closing the writing end lets a program that reads standard input to its end see that end.
  close(in_fd);

  Outcome o;
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  // poll skips a negative descriptor and leaves its revents 0, so a missing standard output is
  // simply never counted or read.
  int open_fds = out_fd < 0 ? 1 : 2;
  char buf[65536];
  // Both pipes are drained together. Reading one to its end first could hang: the program would
  // block on the other once that pipe was full.
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? o.out : o.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  int status = 0;
  // Reaped after both pipes have ended, so the program never waits on a full pipe while the test
  // waits for it to exit.
  waitpid(pid, &status, 0);
  o.status = exit_status(status);
  return o;
}

Background::Background(const Run& r) {
  int in_fd = -1;
  pid_ = spawn(r, &out_fd_, &err_fd_, &in_fd);
  close(in_fd);
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("pipe for the reader");
  wake_fd_ = wake[1];
  wake_read_fd_ = wake[0];
  // The reading end of the wake-up pipe is watched beside the program's pipes.
  reader_ = std::thread([this] { read_output(wake_read_fd_); });
}

Background::~Background() { stop(); }

// Works on its own copies of the descriptors and closes them itself; nothing else in the class
// closes out_fd_ or err_fd_.
void Background::read_output(int stop_fd) {
  pollfd fds[3] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) break;  // told to stop
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // Taken after the read, so the mutex is never held while waiting for the program.
      std::lock_guard lock(mu_);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
      } else {
        (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      }
      changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  // closed_ is set however the loop ended, so a waiter is released after a stop request too.
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

// done runs with mu_ held, so it must read out_ and err_ directly; calling out() or err() from it
// would lock the mutex twice. The result is done() asked once more, so text that came with the
// very last output still counts.
bool Background::wait_until(const std::function<bool()>& done, double seconds) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                    [&] { return done() || closed_; });
  return done();
}

bool Background::wait_for_output(const std::string& text, double seconds) {
  return wait_until([&] { return out_.find(text) != std::string::npos; }, seconds);
}

bool Background::wait_for_error(const std::string& text, double seconds) {
  return wait_until([&] { return err_.find(text) != std::string::npos; }, seconds);
}

std::string Background::out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Background::err() {
  std::lock_guard lock(mu_);
  return err_;
}

void Background::finish_reading() {
  // What the program wrote last is in the pipes; a child it left running may hold them open,
  // so the reader is told to stop after a second.
  wait_until([] { return false; }, 1);
  // Runs once: the descriptors become -1 at the end, and a later call from stop() or the
  // destructor skips the block. The join comes before the closing because the reader polls the
  // other end of this pipe.
  if (wake_fd_ >= 0) {
    (void)!write(wake_fd_, "x", 1);
    if (reader_.joinable()) reader_.join();
    close(wake_fd_);
    close(wake_read_fd_);
    wake_fd_ = wake_read_fd_ = -1;
  }
}

int Background::wait(double seconds) {
  // The program is already reaped, so the saved status is returned again.
  if (pid_ < 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = exit_status(status);
      // Forgetting the id once it is reaped keeps stop() from signalling a process that was given
      // the same number later.
      pid_ = -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  finish_reading();
  return status_;
}

int Background::stop() {
  if (pid_ >= 0) {
    kill(pid_, SIGTERM);
    // A negative result means the program outlived five seconds of SIGTERM; SIGKILL cannot be
    // caught.
    if (wait(5) < 0) {
      kill(pid_, SIGKILL);
      wait(5);
    }
  }
  finish_reading();
  return status_;
}

int free_port() {
  // The tests run many processes at once, and the system may hand two of them the same free
  // port one after the other: each port taken is claimed with a lock of its own file, which
  // this process holds (its descriptor left open) until it ends, so that no other test process
  // takes the same port meanwhile.
  const std::filesystem::path claims = std::filesystem::temp_directory_path() / "corvale-test-ports";
  std::filesystem::create_directories(claims);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname below tells which port it took.
    addr.sin_port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("bind failed");
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    const int port = ntohs(addr.sin_port);
    const std::string claim = (claims / std::to_string(port)).string();
    const int lock = open(claim.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    // A flock belongs to the open file, so a second open in this same process conflicts too. If
    // the kernel offers 40001 twice, the second claim fails and the loop asks for another port.
    if (lock >= 0 && flock(lock, LOCK_EX | LOCK_NB) == 0) return port;
    if (lock >= 0) close(lock);
  }
  throw std::runtime_error("no free port that no other test has claimed");
}

namespace {

// Takes over fd and closes it. The time limit starts after the request is sent.
std::string exchange(int fd, const std::string& request, double seconds) {
  std::size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE that
    // would end the test. What the server answered before closing is still read below.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  std::string reply;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  char buf[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits of 50 ms bring the loop back to the deadline even when the server stays silent.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return reply;
}

}  // namespace

int connect_loopback(int port, const std::string& from) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (!from.empty()) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    // A source address that cannot be used throws, unlike a refused connection, which returns -1.
    // The local port stays 0, so the kernel picks it.
    if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      throw std::runtime_error("cannot connect from " + from);
    }
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string raw_http(int port, const std::string& request, double seconds,
                     const std::string& from) {
  const int fd = connect_loopback(port, from);
  // An empty result means either no connection or no reply.
  if (fd < 0) return {};
  return exchange(fd, request, seconds);
}

std::string raw_http_unix(const std::string& path, const std::string& request, double seconds) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return {};
  }
  return exchange(fd, request, seconds);
}

namespace {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(
        std::string(name) +
        " is not set: run the tests through scripts/test, which starts the test database");
  }
  return v;
}

}  // namespace

// The client is started without a shell, so the SQL needs no shell quoting. Without column names,
// "SELECT 1" returns "1" and a newline.
std::string admin_sql(const std::string& sql) {
  const Outcome o =
      run({.args = {"--no-defaults", "--socket=" + required_env("CORVALE_TEST_MYSQL_SOCKET"),
                    "-uroot", "--batch", "--skip-column-names", "-e", sql},
           .program = "/usr/bin/mariadb"});
  if (o.status != 0) throw std::runtime_error("mariadb: " + o.err);
  return o.out;
}

// Built from the process id alone: the same base gives the same name again within one process.
std::string unique_name(const std::string& base) { return base + "_" + std::to_string(getpid()); }

std::string fresh_database(const std::string& name) {
  // The name goes between backticks unchanged, so it must not contain one.
  admin_sql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "`");
  return "corvale:corvale@tcp(127.0.0.1:" + required_env("CORVALE_TEST_MYSQL_PORT") + ")/" + name;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvale-test-XXXXXX").string();
  // mkdtemp writes the chosen letters over the X's in pattern itself, which then is the path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed before the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

bool WaitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  // done() is asked before the clock, so it is checked at least once even with zero seconds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace corvale::testing
