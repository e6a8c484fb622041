/*
 * Runs the management server as a child process on a loopback port with a test database, and talks
 * HTTP/1.1 to it as an API client or as a browser that keeps cookies. A request is built as text
 * and sent on a connection of its own; the answer is split into status, headers and body, or
 * handed on in pieces while it streams. A server is started before its constructor or factory
 * returns, and SetUp has to make the first administrator before SignIn can use it. Cookies and the
 * CSRF token live in the Browser value, so several users can share one server.
 */
#include "tests/manage_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <latch>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "lib/http/form.hpp"
#include "tests/base64.hpp"

namespace corvale::testing {
namespace {

// Changes A to Z and leaves other bytes alone, whatever the locale, which is what header names
// need.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

// Splits a whole answer at its first blank line. Without one, as when nothing came back, the Reply
// is returned as constructed. Header names are stored in lower case, which the lookups in Reply
// rely on.
Reply Parse(const std::string& raw) {
  Reply r;
  const auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string_view head(raw.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view status = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the code stands at bytes 9 to 11, so a status line shorter than 12 bytes
  // is not read.
  if (status.size() >= 12) std::from_chars(status.data() + 9, status.data() + 12, r.status);
  std::string_view rest = line_end == std::string_view::npos ? "" : head.substr(line_end + 2);
  while (!rest.empty()) {
    const auto e = rest.find("\r\n");
    const std::string_view line = rest.substr(0, e);
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    // Repeated headers stay separate entries, since several Set-Cookie lines must not be merged.
    r.headers.emplace_back(Lower(std::string(line.substr(0, colon))), std::string(value));
    // The head was cut before its blank line, so its last line has no line break after it.
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 2);
  }
  std::string body = raw.substr(head_end + 4);
  if (Lower(r.header("transfer-encoding")) == "chunked") {
    std::string plain;
    std::size_t pos = 0;
    // Joins the chunks. For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data starts at
    // 3 and the next size line at 1 + 2 + 5 + 2 = 10, where the 0 ends the loop. A body cut short
    // keeps what had arrived.
    while (pos < body.size()) {
      const auto le = body.find("\r\n", pos);
      if (le == std::string::npos) break;
      const std::size_t size = std::stoul(body.substr(pos, le - pos), nullptr, 16);
      if (size == 0) break;
      plain += body.substr(le + 2, size);
      pos = le + 2 + size + 2;
    }
    body = std::move(plain);
  }
  r.body = std::move(body);
  return r;
}

std::string RequestText(int port, const std::string& method, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body) {
  // "Connection: close" makes the server end the connection after its answer, so the end of the
  // stream marks the end of the reply.
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST, PATCH or PUT with an empty body still says Content-Length: 0; a GET without a body
  // sends no length.
  if (!body.empty() || method == "POST" || method == "PATCH" || method == "PUT") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n" + body;
  return req;
}

// Takes off the framing of a chunked body as its bytes come, handing on what it carries.
class Dechunker {
 public:
  // Keeps a reference to `take`, not a copy, so the function has to outlive this object.
  explicit Dechunker(const std::function<void(std::string_view)>& take) : take_(take) {}

  // Bytes may be split anywhere between two calls. Each turn of the loop is in one of three
  // states: inside a chunk, at the line break after one, or at a size line. It stops when the
  // bytes at hand don't complete the step.
  void Feed(std::string_view bytes) {
    pending_.append(bytes);
    std::size_t at = 0;
    while (!done_) {
      if (left_ > 0) {
        // Hands on what is there of the chunk without waiting for the rest, so the receiver sees
        // data as it arrives.
        const std::size_t n = std::min(left_, pending_.size() - at);
        if (n == 0) break;
        take_(std::string_view(pending_).substr(at, n));
        at += n;
        left_ -= n;
        if (left_ == 0) crlf_ = true;
      } else if (crlf_) {
        // The line break itself can be split between two reads; nothing is consumed until both
        // bytes are there.
        if (pending_.size() - at < 2) break;
        at += 2;
        crlf_ = false;
      } else {
        const auto end = pending_.find("\r\n", at);
        if (end == std::string::npos) break;
        // Sizes are hexadecimal: "1a" announces 26 bytes.
        left_ = std::stoul(pending_.substr(at, end - at), nullptr, 16);
        at = end + 2;
        if (left_ == 0) done_ = true;
      }
    }
    // Drops what was used. The start of an unfinished size line stays and is completed by the next
    // call.
    pending_.erase(0, at);
  }
  bool done() const { return done_; }

 private:
  const std::function<void(std::string_view)>& take_;
  std::string pending_;
  // Bytes of the current chunk still to be handed on; 0 between chunks.
  std::size_t left_ = 0;
  // Set between the end of a chunk's data and the line break that follows it.
  bool crlf_ = false;
  bool done_ = false;
};

}  // namespace

// Gives the first header of that name in any letter case. An absent header and an empty one both
// give an empty string.
std::string Reply::header(const std::string& name) const {
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

std::vector<std::string> Reply::all(const std::string& name) const {
  std::vector<std::string> out;
  const std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) out.push_back(v);
  }
  return out;
}

std::optional<std::string> Reply::cookie(const std::string& name) const {
  for (const std::string& set : all("set-cookie")) {
    if (set.starts_with(name + "=")) {
      const auto end = set.find(';');
      // For "sid=abc; Path=/" and the name sid the value starts at 4 and the semicolon is at 7, so
      // 7 - 3 - 1 = 3 characters are taken.
      return set.substr(name.size() + 1,
                        end == std::string::npos ? std::string::npos : end - name.size() - 1);
    }
  }
  return std::nullopt;
}

std::string Browser::CookieHeader() const {
  std::string out;
  for (const auto& [k, v] : cookies) out += (out.empty() ? "" : "; ") + k + "=" + v;
  return out;
}

// Keeps cookies by name alone and ignores attributes such as the path. Later cookies replace
// earlier ones of the same name.
void Browser::Take(const Reply& r) {
  for (const std::string& set : r.all("set-cookie")) {
    const auto eq = set.find('=');
    const auto end = set.find(';');
    const std::string name = set.substr(0, eq);
    const std::string value =
        set.substr(eq + 1, end == std::string::npos ? std::string::npos : end - eq - 1);
    // Max-Age=0 or an empty value is how a server deletes a cookie, as at a sign-out, so it is
    // dropped instead of being sent back empty.
    if (set.find("Max-Age=0") != std::string::npos || value.empty()) {
      cookies.erase(name);
    } else {
      cookies[name] = value;
    }
  }
}

// Looks for the hidden field by its exact text, so `name` has to come right before `value` in the
// page's markup. Returns an empty string when there is no such field.
std::string CsrfField(const std::string& page) {
  const std::string marker = "name=\"csrf\" value=\"";
  const auto at = page.find(marker);
  if (at == std::string::npos) return {};
  const auto start = at + marker.size();
  return page.substr(start, page.find('"', start) - start);
}

std::string BasicAuthorization(const std::string& user, const std::string& password) {
  return "Basic " + EncodeBase64(user + ":" + password);
}

std::string FormValue(const std::string& text) { return http::EscapeFormValue(text); }

ManageServer::ManageServer(const std::string& name,
                           std::map<std::string, std::optional<std::string>> env,
                           std::vector<std::string> args)
    : database_(unique_name(name)), args_(std::move(args)) {
  dsn_ = fresh_database(database_);
  // The tables must exist before the server starts. UI_MANAGE is set here as well, so that the
  // install includes what management needs.
  const Outcome installed = run(
      {.args = {"install"}, .env = {{"DSN", dsn_}, {"HOME", dir_.path()}, {"UI_MANAGE", "true"}}});
  if (installed.status != 0) throw std::runtime_error("install: " + installed.err);
  env_ = {
      {"DSN", dsn_},
      {"HOME", dir_.path()},
      {"UI_MANAGE", "true"},
      {"UI_SETUP_PASSWORD", kSetupPassword},
      {"UI_SESSION_KEY", kSessionKey},
      {"TERM", "dumb"},
  };
  // The caller's settings come last and so replace the defaults of the same name.
  for (auto& [k, v] : env) env_[k] = v;
  Start();
}

// Starts a second server on the first one's database with the same settings, session key included,
// but a home directory of its own. Nothing is installed again.
std::unique_ptr<ManageServer> ManageServer::Beside(const ManageServer& first) {
  std::unique_ptr<ManageServer> s(new ManageServer());
  s->database_ = first.database_;
  s->dsn_ = first.dsn_;
  s->env_ = first.env_;
  s->env_["HOME"] = s->dir_.path();
  s->args_ = first.args_;
  s->Start();
  return s;
}

// Starts a server on a database that the caller has prepared; unlike the constructor, it neither
// creates the database nor runs the install.
std::unique_ptr<ManageServer> ManageServer::On(
    const std::string& database, const std::string& dsn,
    std::map<std::string, std::optional<std::string>> env) {
  std::unique_ptr<ManageServer> s(new ManageServer());
  s->database_ = database;
  s->dsn_ = dsn;
  s->env_ = {
      {"DSN", dsn},
      {"HOME", s->dir_.path()},
      {"UI_MANAGE", "true"},
      {"UI_SETUP_PASSWORD", kSetupPassword},
      {"UI_SESSION_KEY", kSessionKey},
      {"TERM", "dumb"},
  };
  for (auto& [k, v] : env) s->env_[k] = v;
  s->Start();
  return s;
}

// Returns once the server has answered a request, so callers can send at once. Throws when it
// never reports that it listens, stays up without answering, or has ended on three ports in a row.
void ManageServer::Start() {
  // A port that something else took between its choice and the server's listening (a client's
  // connection of another test) makes the server end at once: it starts again on another.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = free_port();
    std::vector<std::string> words = {"ui", "--addr", "tcp:127.0.0.1:" + std::to_string(port_)};
    words.insert(words.end(), args_.begin(), args_.end());
    process_ = std::make_unique<Background>(Run{.args = words, .env = env_, .cwd = source_dir()});
    if (!process_->wait_for_output("listening on"))
      throw std::runtime_error("ui did not start: " + process_->err());
    // The line comes before the listener opens; wait until it answers.
    for (int i = 0; i < 200; ++i) {
      // wait(0) gives -1 while the process is still running, so another value leads to the next
      // attempt.
      if (process_->wait(0) != -1) break;  // it ended
      if (!raw_http(port_, "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", 1).empty())
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // A server that is still running but silent is not tried again: another port would not help
    // it.
    if (process_->wait(0) == -1) throw std::runtime_error("ui does not answer");
  }
  throw std::runtime_error("ui ended at its start: " + process_->err());
}

ManageServer::~ManageServer() { process_->stop(); }

Reply ManageServer::Send(const std::string& method, const std::string& path,
                         const std::vector<std::pair<std::string, std::string>>& headers,
                         const std::string& body, double seconds) const {
  return Parse(raw_http(port_, RequestText(port_, method, path, headers, body), seconds));
}

Reply ManageServer::SendFrom(const std::string& from, const std::string& method,
                             const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             const std::string& body) const {
  return Parse(raw_http(port_, RequestText(port_, method, path, headers, body), 20, from));
}

// Hands the body to `take` as it arrives and returns the status and headers alone. A failed
// connection or send, or reaching the deadline, gives a Reply as constructed, even if part of the
// body was already handed on.
Reply ManageServer::Stream(const std::string& method, const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::function<void(std::string_view)>& take,
                           double seconds) const {
  // Closes the socket on each of the returns below.
  struct Socket {
    int fd;
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  } sock{connect_loopback(port_)};
  if (sock.fd < 0) return {};
  const std::string req = RequestText(port_, method, path, headers, {});
  for (std::size_t sent = 0; sent < req.size();) {
    // send may take just part of the request, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the server into an error instead of a signal that would end the test program.
    const ssize_t n = send(sock.fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return {};
    sent += static_cast<std::size_t>(n);
  }
  Reply head;
  std::string raw;  // the bytes before the body has begun
  bool in_body = false, chunked = false;
  Dechunker dechunk(take);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::string buf(1 << 16, '\0');
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{sock.fd, POLLIN, 0};
    // Waits at most 50 ms at a time, so that the deadline is looked at even when nothing arrives.
    if (poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = recv(sock.fd, buf.data(), buf.size(), 0);
    if (n <= 0) return head;  // the server closed the connection: the body is complete
    std::string_view got(buf.data(), static_cast<std::size_t>(n));
    if (!in_body) {
      raw.append(got);
      const auto end = raw.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head = Parse(raw.substr(0, end + 4));
      chunked = Lower(head.header("transfer-encoding")) == "chunked";
      in_body = true;
      // The read that completes the headers may hold the start of the body too. `got` now points
      // into `raw`, which is why `raw` is not cleared until the bytes have been handed on.
      got = std::string_view(raw).substr(end + 4);
    }
    if (chunked) {
      dechunk.Feed(got);
      // The closing chunk ends the body, without waiting for the server to close the connection.
      if (dechunk.done()) return head;
    } else if (!got.empty()) {
      take(got);
    }
    if (!raw.empty() && in_body) raw.clear();
  }
  return {};
}

// An empty user sends no Authorization header, and a null body sends neither a body nor its
// content type.
Reply ManageServer::Api(const std::string& method, const std::string& path, const std::string& user,
                        const std::string& password, const nlohmann::json& body) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!user.empty()) headers.emplace_back("Authorization", BasicAuthorization(user, password));
  std::string text;
  if (!body.is_null()) {
    headers.emplace_back("Content-Type", "application/json");
    text = body.dump();
  }
  return Send(method, path, headers, text);
}

// Sends the browser's cookies and takes over those of the answer. Redirects are not followed: the
// caller gets the 303 itself.
Reply ManageServer::Page(Browser& b, const std::string& method, const std::string& path,
                         const std::string& form) const {
  std::vector<std::pair<std::string, std::string>> headers;
  if (!b.cookies.empty()) headers.emplace_back("Cookie", b.CookieHeader());
  if (method != "GET") headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  Reply r = Send(method, path, headers, form);
  b.Take(r);
  return r;
}

void ManageServer::SetUp(const std::string& user, const std::string& password) const {
  const Reply r =
      Api("POST", "/api/v1/setup", "", "",
          {{"setup_password", kSetupPassword}, {"username", user}, {"password", password}});
  if (r.status != 201)
    throw std::runtime_error("setup: " + std::to_string(r.status) + " " + r.body);
}

// The form is fetched first, for its CSRF token and for cookies that have to come back with it. A
// 303 means success; the token for later calls is then read from the session.
Browser ManageServer::SignIn(const std::string& user, const std::string& password) const {
  Browser b;
  const Reply form = Page(b, "GET", "/login");
  const Reply done = Page(b, "POST", "/login",
                          "csrf=" + FormValue(CsrfField(form.body)) +
                              "&username=" + FormValue(user) + "&password=" + FormValue(password));
  if (done.status != 303)
    throw std::runtime_error("sign in: " + std::to_string(done.status) + " " + done.body);
  const Reply session = Send("GET", "/api/v1/session", {{"Cookie", b.CookieHeader()}});
  b.csrf = session.json().value("csrf", "");
  return b;
}

std::string ManageServer::Sql(const std::string& sql) const {
  // USE comes first in the same call, so the statement can name its tables without the database.
  return admin_sql("USE `" + database_ + "`; " + sql);
}

// Takes off the last line break alone, so a single value compares directly while several rows keep
// the breaks between them.
std::string One(const ManageServer& s, const std::string& sql) {
  std::string out = s.Sql(sql);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string Error(const Reply& r) {
  try {
    return r.json().value("error", "");
  } catch (const nlohmann::json::exception&) {
    return "(not JSON) " + r.body.substr(0, 200);
  }
}

std::vector<Reply> AllAtOnce(int n, const std::function<Reply(int)>& call) {
  // Each thread waits until all n have arrived, so the calls start together and not in the order
  // of the threads' creation.
  std::latch go(n);
  std::vector<Reply> out(static_cast<std::size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      go.arrive_and_wait();
      // Each thread writes its own element of a vector that never grows, so no lock is needed. An
      // exception leaving `call` would end the whole program.
      out[static_cast<std::size_t>(i)] = call(i);
    });
  }
  for (std::thread& t : threads) t.join();
  return out;
}

int WithStatus(const std::vector<Reply>& replies, int status) {
  return static_cast<int>(std::count_if(replies.begin(), replies.end(),
                                        [&](const Reply& r) { return r.status == status; }));
}

}  // namespace corvale::testing
