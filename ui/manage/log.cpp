#include "ui/manage/log.hpp"

#include "lib/http/form.hpp"
#include "ui/manage/audit.hpp"
#include "ui/manage/log_ops.hpp"
#include "ui/manage/ops.hpp"
#include "ui/manage/pages.hpp"
#include "ui/manage/request.hpp"

namespace corvale::ui::manage {
namespace {

// The longest value the log page shows whole in a line; a longer one is cut, with a way to see
// all of it.
constexpr std::size_t kShortValue = 80;

// A value as one line of the page: its text (a string as it is, anything else as JSON), and
// where that is long its beginning, cut at a character's start.
nlohmann::json ShownValue(const nlohmann::json& v) {
  std::string text = v.is_string()
                         ? v.get<std::string>()
                         : v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  nlohmann::json shown{{"text", text}};
  if (text.size() > kShortValue) {
    std::size_t cut = kShortValue - 1;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    shown["cut"] = text.substr(0, cut) + "…";
  }
  return shown;
}

// An entry's data as the page shows it: a line for each field, by the fields' names; the fields
// of "changes" ({"quota": {"old": 1, "new": 2}}) as "quota: 1 → 2".
nlohmann::json ReadableData(const nlohmann::json& data) {
  nlohmann::json lines = nlohmann::json::array();
  if (!data.is_object()) {
    if (!data.is_null()) lines.push_back({{"key", ""}, {"values", {ShownValue(data)}}});
    return lines;
  }
  for (const auto& [key, value] : data.items()) {
    if (key == "changes" && value.is_object()) {
      for (const auto& [field, change] : value.items()) {
        if (change.is_object() && change.contains("old") && change.contains("new")) {
          lines.push_back(
              {{"key", field}, {"values", {ShownValue(change["old"]), ShownValue(change["new"])}}});
        } else {
          lines.push_back({{"key", field}, {"values", {ShownValue(change)}}});
        }
      }
      continue;
    }
    lines.push_back({{"key", key}, {"values", {ShownValue(value)}}});
  }
  return lines;
}

}  // namespace

void ShowLogItems(nlohmann::json& items) {
  for (auto& item : items) {
    item["what"] = ReadableData(item.value("data", nlohmann::json()));
    // "2027-01-03T03:15:42Z" reads as "2027-01-03 03:15:42", the day and the time each kept
    // on a line.
    if (item["timestamp"].is_string()) {
      const std::string t = item["timestamp"].get<std::string>();
      if (t.size() == 20 && t[10] == 'T' && t[19] == 'Z') {
        item["day"] = t.substr(0, 10);
        item["clock"] = t.substr(11, 8);
      }
    }
    item.erase("data");
  }
}

namespace {

LogFilter FilterOf(const http::Values& q, Paging paging) {
  return LogFilter{.domain = q.GetOr("domain"),
                   .account = q.GetOr("account"),
                   .action = q.GetOr("action"),
                   .since = q.GetOr("since"),
                   .until = q.GetOr("until"),
                   .paging = std::move(paging)};
}

// The parameters that choose the entries, kept in every link of the page.
constexpr const char* kFilterKeys[] = {"domain", "account", "action", "since", "until"};

// A moment's parameter as its date-and-time input shows it (empty when absent: the list has
// parsed it already).
std::string MomentInput(const http::Values& q, const char* key, bool last) {
  const auto m = ParseLogMoment(q.GetOr(key));
  return m ? LogMomentInput(*m, last) : std::string();
}

// What the filter's controls offer: every action, the domains the actor may see and, for a super
// administrator, the administrators (a domain administrator learns no account's name from it).
std::expected<nlohmann::json, Failure> FilterChoices(App& app, const Actor& actor) {
  nlohmann::json choices{{"actions", nlohmann::json::array()},
                         {"domains", nlohmann::json::array()},
                         {"accounts", nlohmann::json::array()}};
  for (const std::string_view action : kAuditActions) choices["actions"].push_back(action);
  store::Query q;
  q.order.field = "domain";
  q.limit = store::kMaxPageSize;
  if (!actor.super()) q.of_account = actor.account.id;
  auto domains = app.store->Domain.List(q);
  if (!domains) return std::unexpected(ListFailure(domains.error()));
  for (const auto& d : domains->records) choices["domains"].push_back(d.domain);
  if (actor.super()) {
    store::Query a;
    a.order.field = "username";
    a.limit = store::kMaxPageSize;
    auto accounts = app.store->Account.List(a);
    if (!accounts) return std::unexpected(ListFailure(accounts.error()));
    for (const auto& account : accounts->records) choices["accounts"].push_back(account.username);
  }
  return choices;
}

}  // namespace

void GETLog(http::Context& c, App& app) {
  auto actor = PageActor(c, app, nullptr);
  if (!actor) return PageFailure(c, nullptr, actor.error());
  auto query = Query(c);
  if (!query) return PageFailure(c, &*actor, query.error());
  auto paging = PagePaging(*query);
  if (!paging) return PageFailure(c, &*actor, paging.error());
  auto list = ListLog(app, *actor, FilterOf(*query, *paging));
  if (!list) return PageFailure(c, &*actor, list.error());
  nlohmann::json data = std::move(*list);
  std::vector<std::pair<std::string, std::string>> keep;
  for (const char* key : kFilterKeys) {
    data["filter"][key] = query->GetOr(key);
    keep.emplace_back(key, query->GetOr(key));
  }
  data["filter"]["since"] = MomentInput(*query, "since", false);
  data["filter"]["until"] = MomentInput(*query, "until", true);
  auto choices = FilterChoices(app, *actor);
  if (!choices) return PageFailure(c, &*actor, choices.error());
  data["choices"] = std::move(*choices);
  ShowLogItems(data["items"]);
  const auto cursor = [&](const char* key) {
    return data[key].is_string() ? data[key].get<std::string>() : std::string();
  };
  data["paging"] = PagingData("/log", keep, *paging,
                              ListTotal{data["total"].get<std::int64_t>(), data["total_more"]},
                              cursor("next"), cursor("previous"));
  // The log's jump is to a moment, the entries from its end back; its input shows no
  // placeholder, so its label is seen.
  data["paging"]["from"] = MomentInput(*query, "from", true);
  data["paging"]["jump_label"] = "Go to";
  data["paging"]["jump_hint"] = " the entries at or before this time (UTC)";
  data["paging"]["jump_type"] = "datetime-local";
  RenderPage(c, 200, &*actor,
             PageView{.page = "log", .title = "Log", .nav = "log", .data = std::move(data)});
}

void APILog(http::Context& c, App& app) {
  SecurityHeaders(c, true);
  auto actor = ApiActor(c, app);
  if (!actor) return JsonFailure(c, actor.error());
  auto query = Query(c);
  if (!query) return JsonFailure(c, query.error());
  auto paging = ApiPaging(*query);
  if (!paging) return JsonFailure(c, paging.error());
  auto list = ListLog(app, *actor, FilterOf(*query, std::move(*paging)));
  if (!list) return JsonFailure(c, list.error());
  Json(c, 200, *list);
}

}  // namespace corvale::ui::manage
