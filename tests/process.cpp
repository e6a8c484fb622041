#include "tests/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace corvale::testing {

// The build names both; CORVALE_BINARY in the environment points the tests at another binary.
std::string corvale_binary() {
  const char* p = std::getenv("CORVALE_BINARY");
  return p != nullptr && *p != '\0' ? p : CORVALE_BINARY_PATH;
}

std::string source_dir() { return CORVALE_SOURCE_PATH; }

Outcome run(const Run& r) {
  const std::string program = r.program.empty() ? corvale_binary() : r.program;
  std::vector<std::string> argv_text{r.argv0.empty() ? program : r.argv0};
  argv_text.insert(argv_text.end(), r.args.begin(), r.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : r.env) {
    if (v) env[k] = *v; else env.erase(k);
  }
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (!r.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, r.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  if (!r.stdin_text.empty()) {
    (void)!write(in[1], r.stdin_text.data(), r.stdin_text.size());
  }
  close(in[1]);

  Outcome o;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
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
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

namespace {

std::string required_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    throw std::runtime_error(std::string(name) +
                             " is not set: run the tests through scripts/test, which starts the test database");
  }
  return v;
}

}  // namespace

std::string admin_sql(const std::string& sql) {
  const Outcome o = run({.args = {"--no-defaults", "--socket=" + required_env("CORVALE_TEST_MYSQL_SOCKET"), "-uroot",
                                  "--batch", "--skip-column-names", "-e", sql},
                         .program = "/usr/bin/mariadb"});
  if (o.status != 0) throw std::runtime_error("mariadb: " + o.err);
  return o.out;
}

std::string unique_name(const std::string& base) { return base + "_" + std::to_string(getpid()); }

std::string fresh_database(const std::string& name) {
  admin_sql("DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name + "`");
  return "corvale:corvale@tcp(127.0.0.1:" + required_env("CORVALE_TEST_MYSQL_PORT") + ")/" + name;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "corvale-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::write(const std::string& name, const std::string& content) const {
  const std::filesystem::path p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

}  // namespace corvale::testing
