// Aliases at the scale of a large mail host, against a running `corvale ui` over the data of
// bench/aliases.sh (100,000 aliases in 1,000 domains, 50,000 of them in big.example): each case
// once through the server and once through the store alone, in this process, alternating call by
// call (which goes first alternates too): the API's first page of big.example's aliases, its
// page 40,000 in (keyset), an address-prefix search, and the list page as HTML with a session
// signed in through the form. The store side runs the statements the handler runs for its data:
// the domain by name, the page of aliases, the mailboxes among its addresses (and, for the
// page, the count of rows without an address). Prints the medians and their ratio (target: at
// most 1.5); and, for scale, the server's answer to GET /api/v1/session, which every call's
// time holds besides its statements. Environment: CORVALE_BENCH_DSN, CORVALE_BENCH_PORT,
// CORVALE_BENCH_REPS (100).
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/http_client.hpp"
#include "bench/measure.hpp"
#include "store/alias_addresses.hpp"
#include "store/client.hpp"
#include "store/runtime.hpp"

namespace {

using namespace corvale;
using bench::Clock;
using bench::Http;
using bench::Micros;

constexpr const char* kBig = "big.example";
constexpr std::size_t kPage = 50;
constexpr std::size_t kDeep = 40000;
const std::string kBasic = "Authorization: Basic " + bench::Base64("root:root-pass-123");

template <typename T>
T Must(std::expected<T, base::Error> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().message());
  return std::move(*r);
}

std::string Request(const std::string& method, const std::string& target, const std::string& auth,
                    const std::string& body = {}) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: b\r\n" + auth + "\r\n";
  if (!body.empty()) {
    out += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + body;
}

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

void Expect(const std::string& answer, const std::string& status, const std::string& what) {
  if (!answer.starts_with("HTTP/1.1 " + status))
    throw std::runtime_error(what + ": " + answer.substr(0, 300));
}

std::string SignIn(int port) {
  Http h(port);
  const std::string form = h.Call(Request("GET", "/login", ""));
  const std::string cookie = bench::Between(form, "Set-Cookie: corvale_form=", ';');
  const std::string csrf = bench::Between(form, "name=\"csrf\" value=\"", '"');
  const std::string answer =
      h.Call(Request("POST", "/login", "Cookie: corvale_form=" + cookie,
                     "csrf=" + csrf + "&username=root&password=root-pass-123"));
  Expect(answer, "303", "sign in");
  return "Cookie: corvale_session=" + bench::Between(answer, "Set-Cookie: corvale_session=", ';');
}

// The server's request (and what its answer must hold) against the store's work for it.
void Compare(const std::string& name, int port, int reps, const std::string& request,
             const std::string& must_hold, const std::function<void()>& store) {
  Http http(port);
  std::vector<double> store_us, server_us;
  for (int i = 0; i < reps + 5; ++i) {
    double s = 0, h = 0;
    const auto by_store = [&] {
      const auto t0 = Clock::now();
      store();
      s = Micros(Clock::now() - t0);
    };
    const auto by_server = [&] {
      const auto t0 = Clock::now();
      const std::string answer = http.Call(request);
      h = Micros(Clock::now() - t0);
      Expect(answer, "200", name);
      if (answer.find(must_hold) == std::string::npos)
        throw std::runtime_error(name + ": the answer lacks " + must_hold);
    };
    if (i % 2 == 0) {
      by_store();
      by_server();
    } else {
      by_server();
      by_store();
    }
    if (i < 5) continue;
    store_us.push_back(s);
    server_us.push_back(h);
  }
  const double s = bench::Median(store_us), h = bench::Median(server_us);
  std::printf("  %-40s store %7.2f ms  server %7.2f ms  server/store %.2f  (median of %d)\n",
              name.c_str(), s / 1000, h / 1000, h / s, reps);
  std::fflush(stdout);
}

// For scale: the server's answer to a request that reads nothing of the aliases.
void Floor(const std::string& name, int port, int reps, const std::string& request) {
  Http http(port);
  std::vector<double> us;
  for (int i = 0; i < reps + 5; ++i) {
    const auto t0 = Clock::now();
    const std::string answer = http.Call(request);
    if (i >= 5) us.push_back(Micros(Clock::now() - t0));
    Expect(answer, "200", name);
  }
  std::printf("  %-40s                 server %7.2f ms  (median of %d)\n", name.c_str(),
              bench::Median(us) / 1000, reps);
  std::fflush(stdout);
}

}  // namespace

int main() try {
  const std::string dsn = bench::Env("CORVALE_BENCH_DSN");
  const int port = std::stoi(bench::Env("CORVALE_BENCH_PORT"));
  const int reps = std::stoi(bench::EnvOr("CORVALE_BENCH_REPS", "100"));
  store::InitRuntime();
  auto opened = store::Open("mysql", dsn);
  if (!opened) throw std::runtime_error(opened.error().message());
  store::Client& db = **opened;
  const store::AliasAddressClient aliases(db.cfg);
  const std::string session = SignIn(port);
  const std::string api = std::string("/api/v1/domains/") + kBig + "/aliases";

  // The cursors 40,000 in: the server's from its API, the store's from its own client (each
  // signs its cursors with a key of its own).
  std::string server_cursor, store_cursor;
  {
    Http h(port);
    for (std::size_t at = 0; at < kDeep; at += 500) {
      const std::string answer = h.Call(
          Request("GET", api + "?limit=500" + (at > 0 ? "&after=" + server_cursor : ""), kBasic));
      Expect(answer, "200", "walk big.example");
      server_cursor = nlohmann::json::parse(Body(answer))["next"].get<std::string>();
    }
    const auto big = *Must(db.Domain.GetByName(kBig), "big.example");
    for (std::size_t at = 0; at < kDeep; at += 1000)
      store_cursor = Must(aliases.List(big.id, "", store_cursor, 1000), "walk").next;
  }
  // The handler's statements for a page of `limit` aliases.
  const auto by_store = [&](const std::string& prefix, const std::string& after, bool page) {
    const auto d = Must(db.Domain.GetByName(kBig), "domain by name");
    if (!d) throw std::runtime_error("big.example is gone");
    auto list = Must(aliases.List(d->id, prefix, after, kPage), "list aliases");
    std::vector<std::string> addresses;
    for (const auto& a : list.records) addresses.push_back(a.address);
    Must(db.Mailbox.TakenUsernames(addresses), "mailboxes among them");
    if (page) Must(aliases.CountWithoutAddress(d->id), "rows without an address");
    if (list.records.empty()) throw std::runtime_error("no aliases listed");
  };

  std::printf("alias lists of big.example (50,000 of 100,000 aliases), pages of %zu\n", kPage);
  Compare("API, first page", port, reps, Request("GET", api + "?limit=50", kBasic),
          "\"a0@big.example\"", [&] { by_store("", "", false); });
  Compare("API, page 40,000 in", port, reps,
          Request("GET", api + "?limit=50&after=" + server_cursor, kBasic), "\"next\":\"",
          [&] { by_store("", store_cursor, false); });
  Compare("API, search \"a4999\"", port, reps, Request("GET", api + "?q=a4999", kBasic),
          "\"a49999@big.example\"", [&] { by_store("a4999", "", false); });
  Compare("page, first page", port, reps,
          Request("GET", std::string("/domains/") + kBig + "/aliases", session), "a0@big.example",
          [&] { by_store("", "", true); });
  std::printf("for scale, what every answer costs the server:\n");
  Floor("API, GET /api/v1/session", port, reps, Request("GET", "/api/v1/session", kBasic));
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "aliases_bench: %s\n", e.what());
  return 1;
}
