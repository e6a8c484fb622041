// The store's record reads against the same prepared statements run through the MariaDB client
// library alone, in the same process, over connections set up alike: a mailbox by its address,
// a mailbox by its id, and pages of 100 mailboxes (all, and one domain's), from a table of
// 100,000 mailboxes. The library's loop prepares once, binds its buffers once and builds the
// same records from them. Each iteration runs one read of each side in turn, timed apart, and
// the ratio store / library is printed at the end for each read: it must stay at most 1.15.
//
// Needs a running server: CORVALE_BENCH_DSN names a database the bench may fill (see
// bench/store.sh, which starts a throwaway one).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <mysql.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/mysql/conn.hpp"
#include "lib/mysql/dsn.hpp"
#include "store/client.hpp"
#include "store/connection.hpp"
#include "store/runtime.hpp"
#include "store/statements.hpp"

namespace corvale {
namespace {

constexpr int kMailboxes = 100000;
constexpr int kDomains = 10;
constexpr std::size_t kPage = 100;

std::string Address(int n) { return fmt::format("user{}@d{}.example", n, n % kDomains + 1); }

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

std::string Dsn() {
  const char* dsn = std::getenv("CORVALE_BENCH_DSN");
  if (dsn == nullptr || *dsn == '\0') Die("set CORVALE_BENCH_DSN (bench/store.sh does)");
  return dsn;
}

// The key of every client of the bench, so that they accept each other's cursors.
const store::CursorKey& Key() {
  static const store::CursorKey key = [] {
    store::CursorKey k;
    std::random_device random;
    for (auto& b : k) b = static_cast<std::uint8_t>(random());
    return k;
  }();
  return key;
}

// The client, with the schema installed and the table filled once.
store::Client& Store() {
  static std::unique_ptr<store::Client> client = [] {
    store::InitRuntime();
    auto c = store::Open("mysql", Dsn(), {store::CursorSigningKey(Key())});
    if (!c) Die(c.error().message());
    if (auto r = (*c)->Schema.Create(store::migrate::Context::Background()); !r)
      Die(r.error().message());
    auto n = (*c)->Mailbox.Count({});
    if (!n) Die(n.error().message());
    if (*n == 0) {
      auto db = mysql::DB::open(*store::ConnectionConfig(Dsn()));
      auto tx = db->begin();
      if (!tx) Die(tx.error().message());
      // The sequence engine of MariaDB makes the rows on the server.
      for (const std::string& sql : {
               fmt::format(
                   "INSERT INTO `domains` (`created`, `modified`, `domain`, `max_aliases`, "
                   "`max_mailboxes`, `max_quota`, `quota`, `transport`, `backup_mx`, `active`) "
                   "SELECT NOW(), NOW(), CONCAT('d', seq, '.example'), 0, 0, 0, 0, 'virtual', 0, 1 "
                   "FROM seq_1_to_{}",
                   kDomains),
               fmt::format(
                   "INSERT INTO `mailboxes` (`active`, `created`, `modified`, `username`, "
                   "`password`, "
                   "`name`, `quota`, `local_part`, `homedir`, `maildir`, `uid`, `gid`, "
                   "`domain_id`) "
                   "SELECT 1, NOW(), NOW(), CONCAT('user', seq, '@d', seq % {0} + 1, '.example'), "
                   "'$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG', "
                   "CONCAT('User ', seq), 1073741824, CONCAT('user', seq), '/var/vmail', "
                   "CONCAT('d', seq % {0} + 1, '.example/user', seq, '/'), 5000, 5000, seq % {0} + "
                   "1 "
                   "FROM seq_1_to_{1}",
                   kDomains, kMailboxes),
           }) {
        if (auto r = tx->exec(sql); !r) Die(r.error().message());
      }
      if (auto r = tx->commit(); !r) Die(r.error().message());
    }
    return std::move(*c);
  }();
  return *client;
}

// The client library alone: one connection, set up as the store's are, and statements
// prepared once with their parameter and result buffers bound once.
class Raw {
 public:
  Raw() {
    const auto cfg = store::RecordsConfig(Dsn());
    if (!cfg) Die(cfg.error().message());
    h_ = mysql_init(nullptr);
    // The same options as the store's connections (protocol, character set, timeouts, the
    // session set-up), so that the two differ only in what runs for each statement.
    if (auto r = mysql::detail::set_options(h_, *cfg); !r) Die(r.error().message());
    const auto colon = cfg->address.rfind(':');
    const std::string host = cfg->address.substr(0, colon);
    const unsigned port = static_cast<unsigned>(std::stoul(cfg->address.substr(colon + 1)));
    if (mysql_real_connect(h_, host.c_str(), cfg->user.c_str(),
                           cfg->password ? cfg->password->c_str() : nullptr, cfg->database.c_str(),
                           port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
      Die(mysql_error(h_));
    }
  }
  ~Raw() {
    for (auto& s : statements_) mysql_stmt_close(s.stmt);
    mysql_close(h_);
  }

  // A statement over the mailboxes' columns, with `texts` text parameters followed by `ints`
  // integer parameters.
  struct Stmt {
    MYSQL_STMT* stmt = nullptr;
    std::vector<MYSQL_BIND> params;
    char text[256] = {};
    unsigned long text_length = 0;
    long long ints[3] = {};
    std::vector<MYSQL_BIND> results;
    long long id = 0, domain_id = 0, quota = 0;
    signed char active = 0;
    int uid = 0, gid = 0;
    MYSQL_TIME created{}, modified{};
    char strings[6][256] = {};
    unsigned long lengths[14] = {};
    my_bool nulls[14] = {};
  };

  Stmt& Prepare(const std::string& sql, bool with_text, int ints) {
    Stmt& s = statements_.emplace_back();
    s.stmt = mysql_stmt_init(h_);
    if (mysql_stmt_prepare(s.stmt, sql.data(), sql.size()) != 0) Die(mysql_stmt_error(s.stmt));
    if (with_text) {
      MYSQL_BIND& b = s.params.emplace_back();
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = s.text;
      b.buffer_length = sizeof s.text;
      b.length = &s.text_length;
    }
    for (int i = 0; i < ints; ++i) {
      MYSQL_BIND& b = s.params.emplace_back();
      b = MYSQL_BIND{};
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &s.ints[i];
    }
    if (mysql_stmt_bind_param(s.stmt, s.params.data()) != 0) Die(mysql_stmt_error(s.stmt));
    s.results.resize(14);
    auto bind = [&](int i, enum_field_types type, void* buffer, unsigned long size) {
      MYSQL_BIND& b = s.results[i];
      b = MYSQL_BIND{};
      b.buffer_type = type;
      b.buffer = buffer;
      b.buffer_length = size;
      b.length = &s.lengths[i];
      b.is_null = &s.nulls[i];
    };
    bind(0, MYSQL_TYPE_LONGLONG, &s.id, 0);
    bind(1, MYSQL_TYPE_TINY, &s.active, 0);
    bind(2, MYSQL_TYPE_TIMESTAMP, &s.created, sizeof s.created);
    bind(3, MYSQL_TYPE_TIMESTAMP, &s.modified, sizeof s.modified);
    bind(4, MYSQL_TYPE_LONGLONG, &s.domain_id, 0);
    bind(5, MYSQL_TYPE_STRING, s.strings[0], 256);  // username
    bind(6, MYSQL_TYPE_STRING, s.strings[1], 256);  // password
    bind(7, MYSQL_TYPE_STRING, s.strings[2], 256);  // name
    bind(8, MYSQL_TYPE_LONGLONG, &s.quota, 0);
    bind(9, MYSQL_TYPE_STRING, s.strings[3], 256);   // local_part
    bind(10, MYSQL_TYPE_STRING, s.strings[4], 256);  // homedir
    bind(11, MYSQL_TYPE_STRING, s.strings[5], 256);  // maildir
    bind(12, MYSQL_TYPE_LONG, &s.uid, 0);
    bind(13, MYSQL_TYPE_LONG, &s.gid, 0);
    if (mysql_stmt_bind_result(s.stmt, s.results.data()) != 0) Die(mysql_stmt_error(s.stmt));
    return s;
  }

  static store::Time Time(const MYSQL_TIME& t) {
    const std::chrono::year_month_day day{std::chrono::year(static_cast<int>(t.year)),
                                          std::chrono::month(t.month), std::chrono::day(t.day)};
    return store::Time(std::chrono::sys_days(day) + std::chrono::hours(t.hour) +
                       std::chrono::minutes(t.minute) + std::chrono::seconds(t.second));
  }

  // Runs `s` and builds a record from each row, as the store does.
  static std::vector<store::Mailbox> Run(Stmt& s) {
    if (mysql_stmt_execute(s.stmt) != 0) Die(mysql_stmt_error(s.stmt));
    std::vector<store::Mailbox> out;
    while (mysql_stmt_fetch(s.stmt) == 0) {
      store::Mailbox& m = out.emplace_back();
      auto text = [&](int column, int buffer) {
        return std::string(s.strings[buffer], s.lengths[column]);
      };
      m.id = s.id;
      m.active = s.active != 0;
      m.created = Time(s.created);
      if (!s.nulls[3]) m.modified = Time(s.modified);
      m.domain_id = s.nulls[4] ? 0 : s.domain_id;
      m.username = text(5, 0);
      m.password.assign(s.strings[1], s.strings[1] + s.lengths[6]);
      if (!s.nulls[7]) m.name = text(7, 2);
      m.quota = s.quota;
      m.local_part = text(9, 3);
      if (!s.nulls[10]) m.homedir = text(10, 4);
      if (!s.nulls[11]) m.maildir = text(11, 5);
      if (!s.nulls[12]) m.uid = s.uid;
      if (!s.nulls[13]) m.gid = s.gid;
    }
    mysql_stmt_free_result(s.stmt);
    return out;
  }

 private:
  MYSQL* h_ = nullptr;
  std::vector<Stmt> statements_;
};

const auto& Statements() { return store::detail::Statements<store::Mailbox>::Get(); }
// The texts the store sends for these reads.
std::string PageSql() { return Statements().select + " WHERE `id` > ? ORDER BY `id` ASC LIMIT ?"; }
std::string DomainPageSql() {
  return Statements().select + " WHERE `domain_id` = ? AND `id` > ? ORDER BY `id` ASC LIMIT ?";
}

int Pick(std::int64_t i) { return static_cast<int>((i * 7919) % kMailboxes) + 1; }

void CheckFound(benchmark::State& state, bool found) {
  if (!found) state.SkipWithError("a mailbox was not found");
}

// Runs `library(n)` and `store(n)` for the n-th read of each iteration, in turn (which one goes
// first alternates), timing each on its own, so that both meet the same server and the same
// load on the machine. Reports the time per read of each and their ratio as counters.
template <typename Library, typename Store>
void Paired(benchmark::State& state, Library library, Store store) {
  using Clock = std::chrono::steady_clock;
  Clock::duration library_time{}, store_time{};
  std::int64_t n = 0;
  for (auto _ : state) {
    for (int side = 0; side < 2; ++side) {
      const bool store_side = (side == 0) == (n % 2 == 0);
      const auto start = Clock::now();
      if (store_side) {
        store(n);
      } else {
        library(n);
      }
      (store_side ? store_time : library_time) += Clock::now() - start;
    }
    ++n;
  }
  const double library_us = std::chrono::duration<double, std::micro>(library_time).count() / n;
  const double store_us = std::chrono::duration<double, std::micro>(store_time).count() / n;
  state.counters["library_us"] = library_us;
  state.counters["store_us"] = store_us;
  state.counters["ratio"] = store_us / library_us;
}

// A client of its own for one run of a benchmark, with connections of its own, as the
// library's side has: which server threads serve a connection, and on which cores, differs
// from one to the next, so each repetition starts afresh on both sides.
std::unique_ptr<store::Client> FreshClient() {
  Store();
  auto c = store::Open("mysql", Dsn(), {store::CursorSigningKey(Key())});
  if (!c) Die(c.error().message());
  return std::move(*c);
}

void BM_GetByAddress(benchmark::State& state) {
  auto fresh = FreshClient();
  auto& c = *fresh;
  Raw raw;
  auto& s = raw.Prepare(Statements().Lookup("username").sql, true, 1);
  Paired(
      state,
      [&](std::int64_t n) {
        const std::string address = Address(Pick(n));
        std::memcpy(s.text, address.data(), address.size());
        s.text_length = address.size();
        s.ints[0] = static_cast<long long>(address.size());
        auto rows = Raw::Run(s);
        CheckFound(state, rows.size() == 1);
        benchmark::DoNotOptimize(rows);
      },
      [&](std::int64_t n) {
        auto m = c.Mailbox.GetByUsername(Address(Pick(n)));
        CheckFound(state, m && m->has_value());
        benchmark::DoNotOptimize(m);
      });
}

void BM_GetById(benchmark::State& state) {
  auto fresh = FreshClient();
  auto& c = *fresh;
  Raw raw;
  auto& s = raw.Prepare(Statements().get.sql, false, 1);
  Paired(
      state,
      [&](std::int64_t n) {
        s.ints[0] = Pick(n);
        auto rows = Raw::Run(s);
        CheckFound(state, rows.size() == 1);
        benchmark::DoNotOptimize(rows);
      },
      [&](std::int64_t n) {
        auto m = c.Mailbox.Get(Pick(n));
        CheckFound(state, m && m->has_value());
        benchmark::DoNotOptimize(m);
      });
}

// Where the pages start: after every 997th mailbox (of one domain, or of all), as the cursor
// the store hands out for it and as the id the library's statement takes.
struct Start {
  std::string cursor;
  std::int64_t id = 0;
};

const std::vector<Start>& Starts(std::int64_t domain) {
  static std::map<std::int64_t, std::vector<Start>> starts;
  auto& out = starts[domain];
  if (!out.empty()) return out;
  store::Query q{.limit = 997};
  if (domain != 0) q.where.push_back({"domain_id", domain});
  auto total = Store().Mailbox.Count(q);
  if (!total) Die(total.error().message());
  for (std::int64_t seen = 0;;) {
    auto page = Store().Mailbox.List(q);
    if (!page) Die(page.error().message());
    seen += static_cast<std::int64_t>(page->records.size());
    // Only starts with a whole page after them.
    if (page->next.empty() || *total - seen < static_cast<std::int64_t>(kPage)) break;
    out.push_back({page->next, page->records.back().id});
    q.after = page->next;
  }
  return out;
}

// Pages of 100 mailboxes, of all domains (`domain` 0) or of one.
void Pages(benchmark::State& state, std::int64_t domain) {
  const auto& starts = Starts(domain);
  auto fresh = FreshClient();
  Raw raw;
  auto& s = raw.Prepare(domain == 0 ? PageSql() : DomainPageSql(), false, domain == 0 ? 2 : 3);
  store::Query q{.limit = kPage};
  if (domain != 0) q.where.push_back({"domain_id", domain});
  Paired(
      state,
      [&](std::int64_t n) {
        const long long values[3] = {domain, starts[n % starts.size()].id, kPage + 1};
        std::memcpy(s.ints, domain == 0 ? values + 1 : values, sizeof s.ints);
        auto rows = Raw::Run(s);
        if (rows.size() > kPage) rows.pop_back();
        CheckFound(state, rows.size() == kPage);
        benchmark::DoNotOptimize(rows);
      },
      [&](std::int64_t n) {
        q.after = starts[n % starts.size()].cursor;
        auto page = fresh->Mailbox.List(q);
        CheckFound(state, page && page->records.size() == kPage);
        benchmark::DoNotOptimize(page);
      });
}

void BM_Page(benchmark::State& state) { Pages(state, 0); }
void BM_DomainPage(benchmark::State& state) { Pages(state, 3); }

BENCHMARK(BM_GetByAddress)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GetById)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Page)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DomainPage)->Unit(benchmark::kMicrosecond);

// Keeps the counters of each read (their medians with repetitions: the ratio is the median of
// the repetitions' ratios) and prints them once all have run.
class PairReporter final : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      const bool single = r.run_type == Run::RT_Iteration && r.repetitions <= 1;
      if (!median && !single) continue;
      auto& keep = reads_[r.run_name.function_name];
      for (const char* name : {"library_us", "store_us", "ratio"}) {
        if (auto it = r.counters.find(name); it != r.counters.end()) keep[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints the ratios; false when one is above the target.
  bool PrintRatios() {
    bool ok = true;
    for (auto& [name, counters] : reads_) {
      std::printf("%-16s store %9.1f us  library %9.1f us  store/library %.3f\n", name.c_str(),
                  counters["store_us"], counters["library_us"], counters["ratio"]);
      ok = ok && counters["ratio"] <= 1.15;
    }
    std::printf(ok ? "every ratio is at most 1.15\n" : "a ratio is above 1.15\n");
    return ok;
  }

 private:
  std::map<std::string, std::map<std::string, double>> reads_;
};

}  // namespace
}  // namespace corvale

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  corvale::PairReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool ok = reporter.PrintRatios();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
