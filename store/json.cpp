#include "store/json.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace corvale::store {

namespace {

nlohmann::json Value(Time t) { return Rfc3339(t); }
nlohmann::json Value(const std::optional<Time>& t) {
  return t ? nlohmann::json(Rfc3339(*t)) : nlohmann::json(nullptr);
}
template <typename T>
nlohmann::json Value(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::string Rfc3339(Time t) {
  return fmt::format("{:%FT%TZ}", std::chrono::floor<std::chrono::seconds>(t));
}

void to_json(nlohmann::json& j, const Account& r) {
  j = nlohmann::json{{"id", r.id},
                     {"created", Value(r.created)},
                     {"modified", Value(r.modified)},
                     {"username", r.username},
                     {"super", r.super},
                     {"active", r.active}};
}

void to_json(nlohmann::json& j, const Alias& r) {
  j = nlohmann::json{{"id", r.id},
                     {"created", Value(r.created)},
                     {"modified", Value(r.modified)},
                     {"domain_id", r.domain_id},
                     {"goto", r.go_to},
                     {"active", r.active}};
}

void to_json(nlohmann::json& j, const Domain& r) {
  j = nlohmann::json{{"id", r.id},
                     {"created", Value(r.created)},
                     {"modified", Value(r.modified)},
                     {"domain", r.domain},
                     {"description", Value(r.description)},
                     {"max_aliases", r.max_aliases},
                     {"max_mailboxes", r.max_mailboxes},
                     {"max_quota", r.max_quota},
                     {"quota", r.quota},
                     {"transport", r.transport},
                     {"backup_mx", r.backup_mx},
                     {"active", r.active}};
}

void to_json(nlohmann::json& j, const Logentry& r) {
  j = nlohmann::json{{"id", r.id},
                     {"timestamp", Value(r.timestamp)},
                     {"action", r.action},
                     {"data", Value(r.data)},
                     {"account_id", r.account_id},
                     {"domain_id", r.domain_id}};
}

void to_json(nlohmann::json& j, const Mailbox& r) {
  j = nlohmann::json{{"id", r.id},
                     {"active", r.active},
                     {"created", Value(r.created)},
                     {"modified", Value(r.modified)},
                     {"domain_id", r.domain_id},
                     {"username", r.username},
                     {"name", Value(r.name)},
                     {"quota", r.quota},
                     {"local_part", r.local_part},
                     {"homedir", Value(r.homedir)},
                     {"maildir", Value(r.maildir)},
                     {"uid", Value(r.uid)},
                     {"gid", Value(r.gid)}};
}

}  // namespace corvale::store
