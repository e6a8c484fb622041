// Domains and mailboxes at the scale of a large mail host, against a running `corvale ui` over
// the data of bench/domains.sh (100,000 mailboxes in 1,000 domains, 50,000 of them in
// big.example, the first domain by name):
// 1. each case once through the server and once through the store alone, in this process,
//    alternating call by call (which goes first alternates too): the domain list page (its first
//    page of 50, with each domain's mailbox count and quota used), the page of big.example's
//    mailboxes 40,000 in (keyset), an address-prefix search in big.example, a name-prefix search
//    of the domains, all as HTML pages with a session signed in through the form; and a mailbox
//    create in big.example through the API (JSON, HTTP Basic, a plain password). The store side
//    of a page runs the statements its handler runs for its data (the session's account read is
//    the server's own cost); the store side of the create hashes the password with a Hasher of
//    the server's cost and slots and runs the create's statements in one transaction (the
//    domain by name; then the named lock of its directory, the domain locked, its usage, the
//    address looked up, the domain's log rows of earlier mailboxes of the address, the places
//    near the new one's, the insert, the audit row).
//    Prints the medians and their ratio (target: at most 1.5), and the bare insert with the
//    hash alone for scale.
// 2. each case with 32 clients at once, each calling again as soon as it has its answer, for
//    CORVALE_BENCH_SECONDS: 32 connections to the server, then 32 threads calling the store on
//    this process's one client, in two halves each (server, store, store, server). Compares the
//    99th percentile of every call's latency on each side (target: server at most 2x store).
// 3. CSV import of CORVALE_BENCH_IMPORT_ROWS rows into new domains, with plain passwords and
//    with stored hashes, in rows per second; the store's own insert of the same rows with hashes
//    for scale.
// 4. the server's resident memory while it exports CSV (VmRSS sampled every 2 ms, VmHWM after
//    setting it back to the current size just before): big.example's 50,000 mailboxes to a fast
//    and to a slow client, and all 100,000 as the 1,000 exports of one per domain, one after
//    another on one connection and over 32 connections at once; against idle.
// Environment: CORVALE_BENCH_DSN, CORVALE_BENCH_PORT, CORVALE_BENCH_PID, CORVALE_BENCH_SECONDS,
// CORVALE_BENCH_REPS (repetitions of part 1), CORVALE_BENCH_IMPORT_ROWS.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/http_client.hpp"
#include "bench/measure.hpp"
#include "lib/auth/password.hpp"
#include "store/client.hpp"
#include "store/json.hpp"
#include "store/runtime.hpp"

namespace {

using namespace corvale;
using bench::Clock;
using bench::Http;
using bench::Micros;

constexpr const char* kBig = "big.example";
constexpr std::size_t kPageSize = 50;  // what the pages show
constexpr std::size_t kDeep = 40000;   // where the deep page starts in big.example
constexpr int kClients = 32;
const std::string kBasic = "Authorization: Basic " + bench::Base64("root:root-pass-123");

template <typename T>
T Must(std::expected<T, base::Error> r, const std::string& what) {
  if (!r) throw std::runtime_error(what + ": " + r.error().message());
  return std::move(*r);
}

using bench::Get;
using bench::Post;

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

void Expect(const std::string& answer, const std::string& status, const std::string& what) {
  if (!answer.starts_with("HTTP/1.1 " + status))
    throw std::runtime_error(what + ": " + answer.substr(0, 300));
}

// One case: the server's request and what its answer must show, and the store's work for it.
struct Case {
  std::string name;
  std::function<std::string()> request;  // called for each request
  std::string status;                    // "200", "201"
  std::function<void()> store;           // throws on failure
};

struct Side {
  std::vector<double> us;
};

// Part 1: the two sides alternating call by call on one connection and one client.
void Alternate(const Case& c, int port, int reps) {
  Http http(port);
  std::vector<double> store_us, server_us;
  const int warmup = 5;
  for (int i = 0; i < reps + warmup; ++i) {
    const auto run_store = [&] {
      const auto t0 = Clock::now();
      c.store();
      return Micros(Clock::now() - t0);
    };
    const auto run_server = [&] {
      const std::string request = c.request();
      const auto t0 = Clock::now();
      const std::string answer = http.Call(request);
      const double us = Micros(Clock::now() - t0);
      Expect(answer, c.status, c.name);
      return us;
    };
    double s = 0, h = 0;
    if (i % 2 == 0) {
      s = run_store();
      h = run_server();
    } else {
      h = run_server();
      s = run_store();
    }
    if (i < warmup) continue;
    store_us.push_back(s);
    server_us.push_back(h);
  }
  const double s = bench::Median(store_us), h = bench::Median(server_us);
  std::printf("  %-44s store %8.2f ms  server %8.2f ms  server/store %.2f  (median of %d)\n",
              c.name.c_str(), s / 1000, h / 1000, h / s, reps);
  std::fflush(stdout);
}

// Part 1, for scale: `work` alone, timed as the store side of Alternate is.
void Alone(const std::string& name, const std::function<void()>& work, int reps) {
  std::vector<double> us;
  for (int i = 0; i < reps + 5; ++i) {
    const auto t0 = Clock::now();
    work();
    if (i >= 5) us.push_back(Micros(Clock::now() - t0));
  }
  std::printf("  %-44s store %8.2f ms  (median of %d)\n", name.c_str(), bench::Median(us) / 1000,
              reps);
  std::fflush(stdout);
}

// Part 2: `clients` callers at once for `seconds`, each timing its calls.
std::vector<double> Load(int clients, double seconds, const std::function<void(int, Side&)>& setup,
                         const std::function<void(int, Side&)>& call) {
  std::vector<Side> sides(static_cast<std::size_t>(clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::mutex failure_mu;
  std::string failure;
  for (int k = 0; k < clients; ++k) {
    threads.emplace_back([&, k] {
      try {
        Side& side = sides[static_cast<std::size_t>(k)];
        setup(k, side);
        ++ready;
        while (!go) std::this_thread::yield();
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(seconds));
        while (Clock::now() < end) {
          const auto t0 = Clock::now();
          call(k, side);
          side.us.push_back(Micros(Clock::now() - t0));
        }
      } catch (const std::exception& e) {
        std::lock_guard lock(failure_mu);
        failure = e.what();
        ++ready;
      }
    });
  }
  while (ready < clients) std::this_thread::yield();
  go = true;
  for (auto& t : threads) t.join();
  if (!failure.empty()) throw std::runtime_error(failure);
  std::vector<double> all;
  for (const Side& s : sides) all.insert(all.end(), s.us.begin(), s.us.end());
  return all;
}

void Concurrent(const Case& c, int port, double seconds) {
  std::vector<std::unique_ptr<Http>> connections(kClients);
  const auto server = [&](double s) {
    return Load(
        kClients, s,
        [&](int k, Side&) {
          connections[static_cast<std::size_t>(k)] = std::make_unique<Http>(port);
        },
        [&](int k, Side&) {
          Expect(connections[static_cast<std::size_t>(k)]->Call(c.request()), c.status, c.name);
        });
  };
  const auto store = [&](double s) {
    return Load(
        kClients, s, [](int, Side&) {}, [&](int, Side&) { c.store(); });
  };
  std::vector<double> server_us = server(seconds / 2);
  std::vector<double> store_us = store(seconds / 2);
  const auto more_store = store(seconds / 2);
  const auto more_server = server(seconds / 2);
  server_us.insert(server_us.end(), more_server.begin(), more_server.end());
  store_us.insert(store_us.end(), more_store.begin(), more_store.end());
  const double s99 = bench::Percentile(store_us, 0.99), h99 = bench::Percentile(server_us, 0.99);
  std::printf(
      "  %-44s p99 store %8.2f ms  server %8.2f ms  server/store %.2f  (p50 %.2f / %.2f ms; "
      "%zu / %zu calls)\n",
      c.name.c_str(), s99 / 1000, h99 / 1000, h99 / s99, bench::Median(store_us) / 1000,
      bench::Median(server_us) / 1000, store_us.size(), server_us.size());
  std::fflush(stdout);
}

// Samples the server's VmRSS every 2 ms while `work` runs, after setting VmHWM back to the
// current size; prints the peak sampled, VmHWM and both above `idle`.
void Memory(const std::string& name, int port, const std::string& pid, long idle,
            const std::function<std::pair<long, long>()>& work) {
  // The credentials verified again first (the server keeps them for a minute): their Argon2id
  // check would otherwise count as the export's memory.
  Http warm(port);
  Expect(warm.Call(Get("/api/v1/domains?limit=1", kBasic)), "200", "warm-up");
  bench::ResetPeak(pid);
  std::atomic<bool> stop{false};
  long peak = bench::RssKiB(pid);
  std::thread sampler([&] {
    while (!stop) {
      peak = std::max(peak, bench::RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto t0 = Clock::now();
  const auto [rows, bytes] = work();
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  sampler.join();
  const long hwm = bench::StatusKiB(pid, "VmHWM");
  std::printf(
      "  %-44s %6ld rows %6.1f MiB in %5.2f s; VmRSS peak %6.1f MiB (%+.1f), VmHWM %6.1f MiB "
      "(%+.1f)\n",
      name.c_str(), rows, static_cast<double>(bytes) / (1 << 20), took, peak / 1024.0,
      (peak - idle) / 1024.0, hwm / 1024.0, (hwm - idle) / 1024.0);
  std::fflush(stdout);
}

// Exports the domain's mailboxes as CSV over `h`: the rows (lines after the header) and bytes.
std::pair<long, long> Export(Http& h, const std::string& domain, long bytes_per_ms = 0) {
  long lines = 0, bytes = 0;
  const std::string head = h.Call(
      Get("/api/v1/domains/" + domain + "/mailboxes", kBasic + "\r\nAccept: text/csv"),
      [&](std::string_view piece) {
        lines += std::count(piece.begin(), piece.end(), '\n');
        bytes += static_cast<long>(piece.size());
        if (bytes_per_ms > 0) {
          std::this_thread::sleep_for(
              std::chrono::microseconds(static_cast<long>(piece.size()) * 1000 / bytes_per_ms));
        }
      });
  Expect(head, "200", "export " + domain);
  return {lines - 1, bytes};
}

}  // namespace

int main() {
  const std::string dsn = bench::Env("CORVALE_BENCH_DSN");
  const int port = std::stoi(bench::Env("CORVALE_BENCH_PORT"));
  const std::string pid = bench::Env("CORVALE_BENCH_PID");
  const double seconds = std::stod(bench::EnvOr("CORVALE_BENCH_SECONDS", "5"));
  const int reps = std::stoi(bench::EnvOr("CORVALE_BENCH_REPS", "100"));
  const int import_rows = std::stoi(bench::EnvOr("CORVALE_BENCH_IMPORT_ROWS", "10000"));

  store::InitRuntime();
  auto opened = store::Open("mysql", dsn);
  if (!opened) throw std::runtime_error(opened.error().message());
  store::Client& db = **opened;
  const std::string session = bench::SignIn(port);
  const store::Domain big = *Must(db.Domain.GetByName(kBig), "big.example");
  const std::string big_path = std::string("/domains/") + kBig + "/mailboxes";

  // The cursors 40,000 into big.example: the server's from its API, the store's from its own
  // client (each signs its cursors with a key of its own).
  std::string server_cursor, store_cursor;
  {
    Http h(port);
    for (std::size_t at = 0; at < kDeep; at += 500) {
      const std::string answer = h.Call(Get(
          "/api/v1" + big_path + "?limit=500" + (at > 0 ? "&after=" + server_cursor : ""), kBasic));
      Expect(answer, "200", "walk big.example");
      server_cursor = nlohmann::json::parse(Body(answer))["next"].get<std::string>();
    }
    store::Query q;
    q.where = {{"domain_id", big.id}};
    q.order.field = "username";
    q.limit = 1000;
    for (std::size_t at = 0; at < kDeep; at += 1000) {
      q.after = store_cursor;
      store_cursor = Must(db.Mailbox.List(q), "walk big.example").next;
    }
  }

  const auto domains_store = [&](const std::string& search) {
    store::Query q;
    q.search = search;
    q.order.field = "domain";
    q.limit = kPageSize;
    auto page = Must(db.Domain.List(q), "list domains");
    std::vector<std::int64_t> ids;
    for (const auto& d : page.records) ids.push_back(d.id);
    Must(db.Mailbox.Usage(ids), "usage");
    return page;
  };
  const auto mailboxes_store = [&](const std::string& search, const std::string& after) {
    const auto d = Must(db.Domain.GetByName(kBig), "domain by name");
    if (!d) throw std::runtime_error("big.example is gone");
    store::Query q;
    q.where = {{"domain_id", d->id}};
    q.search = search;
    q.order.field = "username";
    q.limit = kPageSize;
    q.after = after;
    return Must(db.Mailbox.List(q), "list mailboxes");
  };

  // Both sides show the same records.
  {
    Http h(port);
    const auto check = [&](const std::string& what, const std::string& page,
                           const std::vector<std::string>& names) {
      Expect(page, "200", what);
      for (const std::string& n : {names.front(), names.back()}) {
        if (page.find(n) == std::string::npos)
          throw std::runtime_error(what + ": the page does not show " + n);
      }
    };
    const auto names = [](const auto& page) {
      std::vector<std::string> out;
      for (const auto& r : page.records) {
        if constexpr (requires { r.username; }) {
          out.push_back(r.username);
        } else {
          out.push_back(r.domain);
        }
      }
      if (out.empty()) throw std::runtime_error("an empty page");
      return out;
    };
    check("domain list", h.Call(Get("/domains", session)), names(domains_store("")));
    check("deep page", h.Call(Get(big_path + "?after=" + server_cursor, session)),
          names(mailboxes_store("", store_cursor)));
    std::printf("deep page of big.example starts at %s\n",
                mailboxes_store("", store_cursor).records.front().username.c_str());
  }

  std::vector<Case> reads = {
      {"domain list page (first 50 of 1000)", [&] { return Get("/domains", session); }, "200",
       [&] { domains_store(""); }},
      {"big.example mailboxes, page 40,000 in",
       [&] { return Get(big_path + "?after=" + server_cursor, session); }, "200",
       [&] { mailboxes_store("", store_cursor); }},
      {"big.example mailboxes, search \"user123\"",
       [&] { return Get(big_path + "?q=user123", session); }, "200",
       [&] { mailboxes_store("user123", ""); }},
      {"domain list, search \"domain05\"", [&] { return Get("/domains?q=domain05", session); },
       "200", [&] { domains_store("domain05"); }},
  };

  // The create: the server's through the API, the store's as the same work.
  const std::string mailbox_password = "mailbox-pass-123";
  std::atomic<long> created{0};
  auth::Hasher hasher;
  const auto store_create = [&] {
    const std::string local = "store-" + std::to_string(created++);
    const auto d = Must(db.Domain.GetByName(kBig), "domain by name");
    if (!d) throw std::runtime_error("big.example is gone");
    const std::string hash = Must(hasher.Hash(mailbox_password), "hash");
    const std::string address = local + "@" + kBig;
    const std::string place = std::string("/var/vmail/") + kBig + "/" + local;
    Must(db.InTransaction([&](store::Tx& tx) -> std::expected<bool, base::Error> {
      auto directory = tx.Mailbox.LockPlace(std::string("/var/vmail/") + kBig);
      if (!directory) return std::unexpected(directory.error());
      auto locked = tx.Domain.Lock(d->id);
      if (!locked) return std::unexpected(locked.error());
      auto usage = tx.Mailbox.Usage({d->id});
      if (!usage) return std::unexpected(usage.error());
      auto taken = tx.Mailbox.GetByUsername(address);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected(base::Error("taken"));
      auto earlier =
          tx.Logentry.EachDataOfDomain(d->id, {"mailbox.delete", "mailbox.update"},
                                       "\"username\":\"" + address + "\"", [](std::string_view) {});
      if (!earlier) return std::unexpected(earlier.error());
      bool clash = false;
      auto near = tx.Mailbox.PlacesNear("/var/vmail", {place},
                                        [&](const store::MailboxPlaces&) { clash = true; });
      if (!near) return std::unexpected(near.error());
      if (clash) return std::unexpected(base::Error("a place is taken"));
      store::MailboxInput in;
      in.active = true;
      in.domain_id = d->id;
      in.username = address;
      in.password = store::Bytes(hash.begin(), hash.end());
      in.quota = (*locked)->max_quota;
      in.local_part = local;
      in.maildir = std::string(kBig) + "/" + local + "/";
      auto m = tx.Mailbox.Create(in);
      if (!m) return std::unexpected(m.error());
      nlohmann::json j = *m;
      j["domain"] = kBig;
      store::LogentryInput log;
      log.action = "mailbox.create";
      log.data = j.dump();
      log.account_id = 1;
      log.domain_id = d->id;
      auto logged = tx.Logentry.Create(log);
      if (!logged) return std::unexpected(logged.error());
      return true;
    }),
         "store create");
  };
  const Case create{"mailbox create in big.example (API, JSON)",
                    [&] {
                      return Post("/api/v1" + big_path, kBasic, "application/json",
                                  R"({"local_part":"api-)" + std::to_string(created++) +
                                      R"(","password":")" + mailbox_password + R"("})");
                    },
                    "201", store_create};
  const auto bare = [&] {
    const std::string local = "bare-" + std::to_string(created++);
    const std::string hash = Must(hasher.Hash(mailbox_password), "hash");
    store::MailboxInput in;
    in.active = true;
    in.domain_id = big.id;
    in.username = local + "@" + kBig;
    in.password = store::Bytes(hash.begin(), hash.end());
    in.quota = big.max_quota;
    in.local_part = local;
    in.maildir = std::string(kBig) + "/" + local + "/";
    Must(db.Mailbox.Create(in), "bare create");
  };

  std::printf("1. one at a time, alternating (medians):\n");
  for (const Case& c : reads) Alternate(c, port, reps);
  std::printf("2. %d clients at once, %.0f s a side:\n", kClients, seconds);
  for (const Case& c : reads) Concurrent(c, port, seconds);

  // 4. Memory during exports, with the table as it was filled (creates and imports come after).
  std::printf("4. resident memory of the server during CSV exports:\n");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long idle = bench::RssKiB(pid);
  std::printf("  idle: VmRSS %.1f MiB\n", idle / 1024.0);
  std::vector<std::string> all_domains;
  {
    store::Query q;
    q.order.field = "domain";
    q.limit = 1000;
    for (const auto& d : Must(db.Domain.List(q), "all domains").records)
      all_domains.push_back(d.domain);
  }
  Memory("big.example, one client at full speed", port, pid, idle, [&] {
    Http h(port);
    return Export(h, kBig);
  });
  Memory("big.example, one client at 4 MB/s", port, pid, idle, [&] {
    Http h(port, 0, 64 << 10);
    return Export(h, kBig, 4000);
  });
  Memory("1000 domains one after another", port, pid, idle, [&] {
    Http h(port);
    long rows = 0, bytes = 0;
    for (const auto& d : all_domains) {
      const auto [r, b] = Export(h, d);
      rows += r;
      bytes += b;
    }
    return std::pair{rows, bytes};
  });
  Memory("1000 domains over 32 connections at once", port, pid, idle, [&] {
    std::atomic<long> rows{0}, bytes{0};
    std::vector<std::thread> threads;
    std::atomic<std::size_t> next{0};
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&] {
        Http h(port);
        for (std::size_t i = next++; i < all_domains.size(); i = next++) {
          const auto [r, b] = Export(h, all_domains[i]);
          rows += r;
          bytes += b;
        }
      });
    }
    for (auto& t : threads) t.join();
    return std::pair{rows.load(), bytes.load()};
  });

  std::printf("1. create, one at a time, alternating (medians):\n");
  Alternate(create, port, reps);
  Alone("bare: hash + insert alone", bare, reps);
  std::printf("2. create, %d clients at once, %.0f s a side:\n", kClients, seconds);
  Concurrent(create, port, seconds);

  // 3. CSV import.
  std::printf("3. CSV import of %d rows:\n", import_rows);
  const std::string stored_hash = [&] {
    const auto root = *Must(db.Account.GetByUsername("root"), "root");
    return std::string(root.password.begin(), root.password.end());
  }();
  {
    // What the server's hasher can do at most for an import: as many hashes at once as it
    // gives bulk work.
    const std::size_t bulk = hasher.limiter().bulk_slots();
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < bulk; ++k) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) {
          Must(hasher.Hash(mailbox_password, auth::Limiter::Work::kBulk), "hash");
        }
      });
    }
    for (auto& t : threads) t.join();
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    const double n = 10.0 * static_cast<double>(bulk);
    std::printf("  Argon2id, %zu hashes at once: %.1f ms each, at most %.0f rows/s\n", bulk,
                took * 1000 / 10, n / took);
    std::fflush(stdout);
  }
  Http h(port);
  const auto import = [&](const std::string& name, const std::string& domain, bool hashed) {
    Expect(h.Call(Post("/api/v1/domains", kBasic, "application/json",
                       R"({"domain":")" + domain + R"("})")),
           "201", "create " + domain);
    // A stored hash holds commas: quoted.
    std::string csv = "local_part,password,name,quota\r\n";
    for (int i = 0; i < import_rows; ++i) {
      csv += "imp" + std::to_string(i) + "," +
             (hashed ? "\"" + stored_hash + "\"" : "import-pass-" + std::to_string(i)) +
             ",Imported " + std::to_string(i) + ",\r\n";
    }
    const auto t0 = Clock::now();
    const std::string answer =
        h.Call(Post("/api/v1/domains/" + domain + "/mailboxes", kBasic, "text/csv", csv));
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    Expect(answer, "201", "import into " + domain);
    const long n = nlohmann::json::parse(Body(answer))["created"].get<long>();
    std::printf("  %-44s %6ld rows in %6.2f s: %8.0f rows/s (%.1f MiB of CSV)\n", name.c_str(), n,
                took, static_cast<double>(n) / took, static_cast<double>(csv.size()) / (1 << 20));
    std::fflush(stdout);
  };
  import("API, stored hashes", "import-hashed.example", true);
  {
    // The store's own insert of the same rows, as the import runs it: one transaction holding
    // the domain's row, the addresses looked up, the usage, the inserts, the audit row.
    Expect(h.Call(Post("/api/v1/domains", kBasic, "application/json",
                       R"({"domain":"import-store.example"})")),
           "201", "create import-store.example");
    const auto d = *Must(db.Domain.GetByName("import-store.example"), "import-store.example");
    const auto t0 = Clock::now();
    std::vector<std::string> addresses;
    for (int i = 0; i < import_rows; ++i)
      addresses.push_back("imp" + std::to_string(i) + "@import-store.example");
    Must(db.InTransaction([&](store::Tx& tx) -> std::expected<bool, base::Error> {
      if (auto l = tx.Domain.Lock(d.id); !l) return std::unexpected(l.error());
      auto taken = tx.Mailbox.TakenUsernames(addresses);
      if (!taken) return std::unexpected(taken.error());
      if (auto u = tx.Mailbox.Usage({d.id}); !u) return std::unexpected(u.error());
      for (int i = 0; i < import_rows; ++i) {
        store::MailboxInput in;
        in.active = true;
        in.domain_id = d.id;
        in.username = addresses[static_cast<std::size_t>(i)];
        in.password = store::Bytes(stored_hash.begin(), stored_hash.end());
        in.name = "Imported " + std::to_string(i);
        in.quota = 0;
        in.local_part = "imp" + std::to_string(i);
        in.maildir = "import-store.example/imp" + std::to_string(i) + "/";
        if (auto m = tx.Mailbox.Create(in); !m) return std::unexpected(m.error());
      }
      store::LogentryInput log;
      log.action = "mailbox.import";
      log.data = nlohmann::json{{"domain", d.domain}, {"mailboxes", addresses}}.dump();
      if (auto l = tx.Logentry.Create(log); !l) return std::unexpected(l.error());
      return true;
    }),
         "store import");
    const double took = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("  %-44s %6d rows in %6.2f s: %8.0f rows/s\n", "store alone, stored hashes",
                import_rows, took, import_rows / took);
    std::fflush(stdout);
  }
  import("API, plain passwords", "import-plain.example", false);
  return 0;
}
