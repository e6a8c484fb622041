// Running the built corvale binary from a test: its words, environment and working directory
// in; its standard output, standard error and exit status out.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvale::testing {

struct Outcome {
  std::string out;
  std::string err;
  int status = -1;  // the exit status, or 128 + the signal that ended it
};

struct Run {
  std::vector<std::string> args;                          // after the program's file name
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
  std::string cwd;                                        // empty: the test's working directory
  std::string program;                                    // empty: the corvale binary under test
  std::string argv0;                                      // empty: the program's path
  std::string stdin_text;
  // Standard output: a pipe the test reads (kPipe), closed (kClosed), or a pipe whose reading
  // end is closed before the program starts, as when the reader has gone (kNoReader). Only
  // kPipe collects the output.
  enum class Stdout { kPipe, kClosed, kNoReader };
  Stdout stdout_mode = Stdout::kPipe;
};

// Whether this build (and so the corvale under test) runs under AddressSanitizer, whose
// allocator holds freed memory back and pads every block: bounds on a server's memory are not
// checked there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The path of the corvale binary under test: the one the build made, or $CORVALE_BINARY.
std::string corvale_binary();
// The source tree.
std::string source_dir();

// Runs the program to its end and returns what it wrote and how it ended.
Outcome run(const Run& r);

// A program running in the background (a server): its output is collected as it comes, on a
// thread of its own, so that a program that writes much (a server's access log) never waits for
// the test to read; it is killed when the object goes.
class Background {
 public:
  explicit Background(const Run& r);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Waits until standard output holds `text` (true), the program ended or `seconds` passed.
  bool wait_for_output(const std::string& text, double seconds = 10);
  bool wait_for_error(const std::string& text, double seconds = 10);
  // Everything written so far.
  std::string out();
  std::string err();
  // Ends the program (SIGTERM, then SIGKILL) and returns how it ended, as run() does.
  int stop();
  // Waits for the program to end by itself, for at most `seconds`; -1 when it is still running.
  int wait(double seconds);
  // The process id while it runs (for a look into /proc), -1 once it has ended.
  int pid() const { return pid_; }

 private:
  // The reader thread: takes what the program writes until both pipes are closed, or until
  // `stop_fd` becomes readable.
  void read_output(int stop_fd);
  // Waits until `done` holds for the output (true), both pipes are closed or `seconds` pass.
  bool wait_until(const std::function<bool()>& done, double seconds);
  // Once the program has ended: waits a moment for what it wrote last, then the reader.
  void finish_reading();

  int pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  int wake_fd_ = -1, wake_read_fd_ = -1;  // a pipe: written to stop the reader
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;  // under mu_
  bool closed_ = false;    // under mu_: both pipes reached their end
  std::thread reader_;
  int status_ = -1;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1 when nothing answers there.
// `from`, when given, is the loopback address to connect from ("127.0.0.2"), so that the server
// sees another client address.
int connect_loopback(int port, const std::string& from = {});

// Sends `request` as it is to 127.0.0.1:`port` (or to the Unix socket `path`) and returns all
// that comes back until the server closes the connection or `seconds` pass.
std::string raw_http(int port, const std::string& request, double seconds = 5,
                     const std::string& from = {});
std::string raw_http_unix(const std::string& path, const std::string& request, double seconds = 5);

// A fresh, empty database on the test server (dropped first if it exists) and the connection
// string that reaches it over TCP as the test user. Throws when the test server's settings
// (set by scripts/test) are missing.
std::string fresh_database(const std::string& name);
// `base` made unique to this test process (ctest runs the tests of one program side by side).
std::string unique_name(const std::string& base);
// Runs SQL on the test server as its administrator, over its socket; returns the output.
std::string admin_sql(const std::string& sql);

// A fresh directory under the system's temporary directory, removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` below the directory and returns its path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// Waits until `done()` holds, checking every 20 ms, for at most `seconds` (a bound for a broken
// run, not a pace: what a test waits for is what a server answers or a daemon writes). Whether
// it came to hold.
bool WaitUntil(const std::function<bool()>& done, double seconds);

}  // namespace corvale::testing
