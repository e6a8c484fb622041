// Test support for the management mode: `corvale ui` with management on, over a fresh database
// of the test server, and a small HTTP client that speaks to it as a browser (cookies, forms)
// or as a script (HTTP Basic, JSON) would.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/process.hpp"

namespace corvale::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  // The first value of the header, or an empty text.
  std::string header(const std::string& name) const;
  std::vector<std::string> all(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // The value the answer sets for the cookie `name` (nullopt when it sets none).
  std::optional<std::string> cookie(const std::string& name) const;
};

// A browser's state: its cookies and the CSRF token of its session.
struct Browser {
  std::map<std::string, std::string> cookies;
  std::string csrf;
  std::string CookieHeader() const;
  // Takes the cookies an answer sets (a cookie set to expire is dropped).
  void Take(const Reply& r);
};

// The hidden `csrf` field of a page's first form.
std::string CsrfField(const std::string& page);

class ManageServer {
 public:
  static constexpr const char* kSetupPassword = "open-sesame-2026";
  static constexpr const char* kSessionKey = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";

  // A fresh database named after `name` (made unique to the test process), the schema
  // installed, and `corvale ui` started on it with management on, the setup password and a
  // fixed session key; `env` adds to or overrides that environment (nullopt unsets).
  explicit ManageServer(const std::string& name,
                        std::map<std::string, std::optional<std::string>> env = {},
                        std::vector<std::string> args = {});
  // Another `corvale ui` on the database of `first` (neither made afresh nor installed again),
  // with the same environment and words, so that the two share the data, the session key and
  // each other's sessions.
  static std::unique_ptr<ManageServer> Beside(const ManageServer& first);
  // A `corvale ui` with management on, the setup password and the fixed session key, on the
  // database `database` that `dsn` reaches and that was installed already (on another server,
  // such as a node of a cluster); `env` adds to or overrides that environment.
  static std::unique_ptr<ManageServer> On(
      const std::string& database, const std::string& dsn,
      std::map<std::string, std::optional<std::string>> env = {});
  ~ManageServer();

  // Sends one request on a connection of its own and waits at most `seconds` for the answer.
  Reply Send(const std::string& method, const std::string& path,
             const std::vector<std::pair<std::string, std::string>>& headers = {},
             const std::string& body = {}, double seconds = 20) const;
  // The same as Send, from the loopback address `from` ("127.0.0.2"): another client to the
  // sign-in throttle.
  Reply SendFrom(const std::string& from, const std::string& method, const std::string& path,
                 const std::vector<std::pair<std::string, std::string>>& headers = {},
                 const std::string& body = {}) const;
  // Sends one request and hands the answer's body to `take` piece by piece as it arrives (the
  // chunked framing taken off), so that a large answer is never held whole. Returns the status
  // and headers (the body left empty); status 0 when the answer did not end within `seconds`.
  Reply Stream(const std::string& method, const std::string& path,
               const std::vector<std::pair<std::string, std::string>>& headers,
               const std::function<void(std::string_view)>& take, double seconds = 60) const;
  // An API call with HTTP Basic credentials and a JSON body (none when null).
  Reply Api(const std::string& method, const std::string& path, const std::string& user,
            const std::string& password, const nlohmann::json& body = nullptr) const;
  // A page request with the browser's cookies (a form body when `form` is not empty); the
  // browser takes the cookies of the answer.
  Reply Page(Browser& b, const std::string& method, const std::string& path,
             const std::string& form = {}) const;

  // Creates the first super administrator through the API.
  void SetUp(const std::string& user = "root", const std::string& password = "root-pass-123") const;
  // Signs in through the sign-in form; the browser then holds the session and its CSRF token.
  Browser SignIn(const std::string& user, const std::string& password) const;

  // Runs SQL in the server's database as the test server's administrator.
  std::string Sql(const std::string& sql) const;

  int port() const { return port_; }
  const std::string& database() const { return database_; }
  const std::string& dsn() const { return dsn_; }
  Background& process() { return *process_; }

 private:
  ManageServer() = default;
  // Starts `corvale ui` with `env_` and `args_` and waits until it answers.
  void Start();

  std::string database_;
  std::string dsn_;
  int port_ = 0;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> args_;
  TempDir dir_;
  std::unique_ptr<Background> process_;
};

// The Authorization header's value for HTTP Basic credentials.
std::string BasicAuthorization(const std::string& user, const std::string& password);

// Form encoding of `text`.
std::string FormValue(const std::string& text);

// The output of `sql` in the server's database without its last line end (one value).
std::string One(const ManageServer& s, const std::string& sql);
// The "error" of a JSON answer, or the start of an answer that is not JSON.
std::string Error(const Reply& r);

// Runs `call(i)` for i in [0, n) on n threads that all start at once; the answers in order.
std::vector<Reply> AllAtOnce(int n, const std::function<Reply(int)>& call);
// How many of `replies` have `status`.
int WithStatus(const std::vector<Reply>& replies, int status);

}  // namespace corvale::testing
