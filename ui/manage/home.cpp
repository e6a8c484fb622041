/*
 * Answers the home page request in two steps: GETHome works out the actor, then HomeData gathers
 * one JSON object that goes to RenderPage. HomeData turns the actor into an account filter, empty
 * for a super administrator, and hands it to the three store reads, while the log read takes the
 * actor itself. The reads run one after another and the first failure ends the request with a
 * failure page, so the page is not rendered with part of its figures.
 */
#include "ui/manage/home.hpp"

#include <optional>

#include "lib/http/form.hpp"
#include "store/mail_tables.hpp"
#include "ui/manage/log.hpp"
#include "ui/manage/log_ops.hpp"
#include "ui/manage/mailboxes.hpp"
#include "ui/manage/ops.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// How many domains the page lists as nearest their limits, and how many changes of the log.
constexpr std::size_t kNearest = 5;
constexpr std::size_t kChanges = 8;

// The inactive figure is derived, so `active` must count a subset of `total`: 12 in all with 9
// active gives 3 inactive.
nlohmann::json Tally(std::string_view name, std::string_view href, std::int64_t total,
                     std::int64_t active) {
  return {{"name", name},
          {"href", href},
          {"total", total},
          {"active", active},
          {"inactive", total - active}};
}

std::expected<nlohmann::json, Failure> HomeData(App& app, const Actor& actor) {
  const std::optional<std::int64_t> of_account =
      actor.super() ? std::nullopt : std::optional<std::int64_t>(actor.account.id);
  auto total = app.store->Counts.Total(of_account);
  if (!total) return std::unexpected(StoreFailure(total.error()));
  auto used = store::TotalQuotaUsage(*app.store, of_account);
  if (!used) return std::unexpected(StoreFailure(used.error()));
  auto near = app.store->Counts.NearestTheirLimits(of_account, kNearest);
  if (!near) return std::unexpected(StoreFailure(near.error()));
  auto log = ListLog(app, actor, LogFilter{.paging = {.limit = kChanges}, .total = false});
  // ListLog already fails with a Failure, so its error is passed on as it is, while the store
  // errors above go through StoreFailure.
  if (!log) return std::unexpected(log.error());

  nlohmann::json nearest = nlohmann::json::array();
  for (const store::DomainNearLimit& d : *near) {
    nlohmann::json j{{"domain", d.domain},
                     {"href", "/domains/" + http::EscapeFormValue(d.domain)},
                     {"mailboxes", d.mailboxes},
                     {"max_mailboxes", d.max_mailboxes},
                     {"mailbox_share", LimitShare(d.mailboxes, d.max_mailboxes)},
                     {"quota", ReadableBytes(d.quota)},
                     {"quota_bytes", d.quota},
                     {"quota_share", LimitShare(d.quota, d.max_quota)}};
    // Without a positive limit both keys stay out, so a reader of `nearest` must test for them;
    // `quota_share` is set either way.
    if (d.max_quota > 0) {
      j["max_quota"] = ReadableBytes(d.max_quota);
      j["max_quota_bytes"] = d.max_quota;
    }
    nearest.push_back(std::move(j));
  }
  nlohmann::json items = (*log)["items"];
  ShowLogItems(items);
  // A change in a line: what it names and what it changed, not every field of a new record.
  for (auto& item : items) {
    nlohmann::json kept = nlohmann::json::array();
    for (auto& line : item["what"]) {
      const std::string key = line.value("key", "");
      // Two values keep a line whatever its key: a `quota` line with one value is dropped, a
      // `username` line with one is kept. A `domain` line with one value stays only if the item
      // has no domain itself; [] on a mutable object yields null for a missing member, so an
      // absent domain counts as none.
      if (line["values"].size() == 2 || key == "username" || key == "address" ||
          (key == "domain" && item["domain"].is_null())) {
        kept.push_back(std::move(line));
      }
    }
    item["what"] = std::move(kept);
  }
  nlohmann::json data{
      {"tallies",
       {Tally("Domains", "/domains", total->domains, total->active_domains),
        Tally("Mailboxes", "/mailboxes", total->sum.mailboxes, total->sum.active_mailboxes),
        Tally("Aliases", "", total->sum.aliases, total->sum.active_aliases)}},
      {"quota",
       {{"given", ReadableBytes(total->sum.quota)},
        {"given_bytes", total->sum.quota},
        {"used", ReadableBytes(used->bytes)},
        {"used_bytes", used->bytes},
        {"messages", used->messages}}},
      {"nearest", std::move(nearest)},
      {"changes", std::move(items)},
  };
  if (actor.super()) {
    const UniqueLookups lookups = app.Lookups();
    data["lookups"] = {{"domain", lookups.domain}, {"username", lookups.username}};
  }
  return data;
}

}  // namespace

void GETHome(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  // No actor is known at this point, hence the null; the later failure passes the actor that was
  // found.
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto data = HomeData(app, *actor);
  if (!data) return PageFailure(c, &*actor, data.error());
  RenderPage(c, 200, &*actor,
             PageView{.page = "home", .title = "Home", .nav = "home", .data = std::move(*data)});
}

}  // namespace corvale::ui::manage
