#include "ui/manage/log_ops.hpp"

#include <map>

#include "store/json.hpp"
#include "ui/manage/accounts_ops.hpp"
#include "ui/manage/bounded_json.hpp"
#include "ui/manage/names.hpp"
#include "ui/manage/ops.hpp"

namespace corvale::ui::manage {

std::expected<nlohmann::json, Failure> ListLog(App& app, const Actor& actor, const LogFilter& f) {
  store::Query q;
  q.order = {.field = "id", .descending = true};
  q.limit = f.limit;
  q.after = std::string(f.after);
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
  auto page = app.store->Logentry.List(q);
  if (!page) return std::unexpected(ListFailure(page.error()));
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
  return nlohmann::json{
      {"items", std::move(items)},
      {"next", page->next.empty() ? nlohmann::json(nullptr) : nlohmann::json(page->next)}};
}

}  // namespace corvale::ui::manage
