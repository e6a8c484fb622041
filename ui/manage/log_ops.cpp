#include "ui/manage/log_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "store/json.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/bounded_json.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {

namespace {

// The number of `text` at `at`, of exactly `n` digits, or -1.
int Digits(std::string_view text, std::size_t at, std::size_t n) {
  if (text.size() < at + n) return -1;
  int v = 0;
  const auto res = std::from_chars(text.data() + at, text.data() + at + n, v);
  if (res.ec != std::errc() || res.ptr != text.data() + at + n) return -1;
  for (std::size_t i = at; i < at + n; ++i)
    if (text[i] < '0' || text[i] > '9') return -1;
  return v;
}

}  // namespace

std::optional<LogMoment> ParseLogMoment(std::string_view text) {
  if (!text.empty() && text.back() == 'Z') text.remove_suffix(1);
  if (text.size() != 10 && text.size() != 16 && text.size() != 19) return std::nullopt;
  if (text[4] != '-' || text[7] != '-') return std::nullopt;
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  if (year < 0 || month < 0 || day < 0) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year(year),
                                        std::chrono::month(static_cast<unsigned>(month)),
                                        std::chrono::day(static_cast<unsigned>(day))};
  if (!ymd.ok()) return std::nullopt;
  const std::chrono::sys_seconds midnight = std::chrono::sys_days(ymd);
  if (text.size() == 10) return LogMoment{midnight, midnight + std::chrono::days(1)};
  if (text[10] != 'T' || text[13] != ':') return std::nullopt;
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59) return std::nullopt;
  std::chrono::sys_seconds start =
      midnight + std::chrono::hours(hour) + std::chrono::minutes(minute);
  if (text.size() == 16) return LogMoment{start, start + std::chrono::minutes(1)};
  const int second = Digits(text, 17, 2);
  if (text[16] != ':' || second < 0 || second > 59) return std::nullopt;
  start += std::chrono::seconds(second);
  return LogMoment{start, start + std::chrono::seconds(1)};
}

std::string LogMomentInput(const LogMoment& m, bool last) {
  const bool seconds = m.end - m.start < std::chrono::minutes(1);
  const std::chrono::sys_seconds t = last && !seconds ? m.end - std::chrono::minutes(1) : m.start;
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  std::string text =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  hms.hours().count(), hms.minutes().count());
  if (seconds) text += fmt::format(":{:02}", hms.seconds().count());
  return text;
}

namespace {

std::expected<std::optional<LogMoment>, Failure> MomentOf(std::string_view name,
                                                          std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto m = ParseLogMoment(text);
  if (!m) {
    return std::unexpected(Failure::Invalid(
        fmt::format("{} must be a day or a time in UTC, as 2027-01-03, 2027-01-03T10:00 or "
                    "2027-01-03T10:00:05Z",
                    name)));
  }
  return m;
}

// The bounds of a range as the query takes them. The log's times lie within the range of its
// column (from 1970-01-01 00:00:01 to 2038-01-19 03:14:07 UTC): a bound outside it leaves its
// side open, which selects the same entries (and keeps every bound a time the server and the
// clock's type both hold).
constexpr std::chrono::sys_seconds kFirstTime{std::chrono::seconds(1)};
constexpr std::chrono::sys_seconds kLastTime{std::chrono::seconds(2147483647)};
store::FieldValue LowBound(const std::optional<LogMoment>& m) {
  if (!m || m->start <= kFirstTime) return std::monostate{};
  if (m->start > kLastTime) return store::Time(kLastTime + std::chrono::seconds(1));
  return store::Time(m->start);
}
store::FieldValue HighBound(const std::optional<LogMoment>& m) {
  if (!m || m->end > kLastTime) return std::monostate{};
  if (m->end < kFirstTime) return store::Time(kFirstTime);
  return store::Time(m->end);
}

}  // namespace

std::expected<nlohmann::json, Failure> ListLog(App& app, const Actor& actor, const LogFilter& f) {
  auto since = MomentOf("since", f.since);
  if (!since) return std::unexpected(since.error());
  auto until = MomentOf("until", f.until);
  if (!until) return std::unexpected(until.error());
  auto from = MomentOf("from", f.paging.from);
  if (!from) return std::unexpected(from.error());
  store::Query q;
  q.order = {.field = "id", .descending = true};
  q.limit = f.paging.limit;
  q.after = f.paging.after;
  q.before = f.paging.before;
  if (*since || *until) q.ranges.push_back({"timestamp", LowBound(*since), HighBound(*until)});
  if (!f.domain.empty()) {
    auto name = NormalizeDomain(f.domain);
    if (!name) return std::unexpected(Failure::NotFound());
    auto d = app.store->Domain.GetByName(*name);
    if (!d) return std::unexpected(StoreFailure(d.error()));
    if (!*d || !actor.MayDomain((*d)->id)) return std::unexpected(Failure::NotFound());
    q.where.push_back({"domain_id", (*d)->id});
  }
  if (!f.account.empty()) {
    // A name that no account has matches no entry: the list is empty, as it is for an account
    // that did nothing the caller may see, so the filter tells no one whether an account exists
    // (the same statements run either way).
    auto a = FindAccount(app.store->Account, f.account);
    if (!a) return std::unexpected(StoreFailure(a.error()));
    q.where.push_back({"account_id", *a ? (*a)->id : std::int64_t{-1}});
  }
  if (!f.action.empty()) q.where.push_back({"action", std::string(f.action)});
  if (!actor.super()) q.of_account = actor.account.id;
  if (*from) {
    // The log goes by id, and its entries are written in time: the page from a moment starts at
    // the entry latest in time at or before the moment's end, found in the index of the time.
    store::Query latest = q;
    latest.after.clear();
    latest.before.clear();
    latest.order = {.field = "timestamp", .descending = true};
    latest.limit = 1;
    latest.ranges.push_back({"timestamp", std::monostate{}, HighBound(*from)});
    auto found = app.store->Logentry.List(latest);
    if (!found) return std::unexpected(ListFailure(found.error()));
    // Nothing at or before the moment: the page before all entries, which holds none.
    q.from_value = found->records.empty() ? std::int64_t{0} : found->records[0].id;
  }
  auto page = app.store->Logentry.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
  std::int64_t counted = 0;
  if (f.total) {
    // Read newest first as the page is: the log's order walks to the bound's worth of entries
    // that a filter without an index of its own (an action) selects, where a plain read would
    // look at all entries first.
    auto n = app.store->Logentry.CountUpTo(q, kSearchCountBound + 1, true);
    if (!n) return std::unexpected(StoreFailure(n.error()));
    counted = *n;
  }
  // The names of the accounts and domains on the page, each read once.
  std::map<std::int64_t, nlohmann::json> accounts, domains;
  nlohmann::json items = nlohmann::json::array();
  for (const store::Logentry& e : page->records) {
    nlohmann::json item = e;
    if (e.data) {
      // Read as a body is, so a row written by something else cannot nest deep enough to hurt
      // the answer's walks of it; such a row shows its data as text.
      auto parsed = ParseBoundedJson(*e.data, "the data");
      if (parsed) item["data"] = std::move(*parsed);
    }
    auto name_of = [&](std::map<std::int64_t, nlohmann::json>& seen, std::int64_t id,
                       auto& client) -> std::expected<nlohmann::json, Failure> {
      if (id == 0) return nlohmann::json(nullptr);
      if (auto it = seen.find(id); it != seen.end()) return it->second;
      auto r = client.Get(id);
      if (!r) return std::unexpected(StoreFailure(r.error()));
      nlohmann::json name = nullptr;
      if (*r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(**r)>, store::Account>) {
          name = (*r)->username;
        } else {
          name = (*r)->domain;
        }
      }
      seen.emplace(id, name);
      return name;
    };
    auto account = name_of(accounts, e.account_id, app.store->Account);
    if (!account) return std::unexpected(account.error());
    auto domain = name_of(domains, e.domain_id, app.store->Domain);
    if (!domain) return std::unexpected(domain.error());
    item["account"] = *account;
    item["domain"] = *domain;
    items.push_back(std::move(item));
  }
  const auto cursor = [](const std::string& c) {
    return c.empty() ? nlohmann::json(nullptr) : nlohmann::json(c);
  };
  nlohmann::json out{{"items", std::move(items)},
                     {"next", cursor(page->next)},
                     {"previous", cursor(page->previous)}};
  if (f.total) {
    out["total"] = std::min(counted, kSearchCountBound);
    out["total_more"] = counted > kSearchCountBound;
  }
  return out;
}

}  // namespace corvale::ui::manage
