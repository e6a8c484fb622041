// The audit log as the pages and the API show it: newest first, filtered by domain, by
// administrator and by action, a page at a time. A domain administrator sees only the entries of
// its own domains.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

struct LogFilter {
  std::string_view domain;   // a domain name, or empty
  std::string_view account;  // an administrator's username, or empty
  std::string_view action;   // an action ("account.create"), or empty
  std::string_view after;    // the cursor of the previous page, or empty
  std::size_t limit = 50;
};

// {"items": [{"id", "timestamp", "action", "data", "account", "domain"}...], "next": ...}; the
// `data` of an entry is its JSON when it holds JSON, else its text. A domain that does not
// exist, or one outside the caller's, gives 404; an account that does not exist, no entries.
std::expected<nlohmann::json, Failure> ListLog(App& app, const Actor& actor, const LogFilter& f);

}  // namespace corvale::ui::manage
