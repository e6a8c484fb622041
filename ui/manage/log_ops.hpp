// The audit log as the pages and the API show it: newest first, filtered by domain, by
// administrator, by action and by time, a page at a time, with its total. A domain administrator
// sees only the entries of its own domains, also in the total.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/records.hpp"
#include "ui/manage/app.hpp"
#include "ui/manage/guard.hpp"
#include "ui/manage/request.hpp"
#include "ui/manage/respond.hpp"

namespace corvale::ui::manage {

// A stretch of time that a filter or a jump names, in UTC: a day ("2027-01-03"), a minute
// ("2027-01-03T10:00") or a second ("2027-01-03T10:00:05"), each as it is or followed by "Z".
// `start` is its first second, `end` the first second after it (in seconds, which hold every
// year from 0000 to 9999).
struct LogMoment {
  std::chrono::sys_seconds start, end;
};
// The moment `text` names, or nullopt when it names none (another form, a day or time that
// does not exist, an offset other than "Z").
std::optional<LogMoment> ParseLogMoment(std::string_view text);
// The moment as a date-and-time input shows it ("2027-01-03T10:00", with ":05" where it names a
// second): its first minute or second, or with `last` its last one (a day's last is 23:59).
std::string LogMomentInput(const LogMoment& m, bool last);

struct LogFilter {
  std::string_view domain;   // a domain name, or empty
  std::string_view account;  // an administrator's username, or empty
  std::string_view action;   // an action ("account.create"), or empty
  std::string_view since;    // entries from the start of this moment (ParseLogMoment), or empty
  std::string_view until;    // entries up to the end of this moment, or empty
  // The page: after a cursor, before one, or (`from`) from the end of a moment back; `limit`
  // entries.
  Paging paging;
  // Whether the answer has the total (a page of the latest entries alone needs none).
  bool total = true;
};

// {"items": [{"id", "timestamp", "action", "data", "account", "domain"}...], "next": ...,
// "previous": ..., "total": ..., "total_more": ...}; the `data` of an entry is its JSON when it
// holds JSON, else its text. The total (unless not asked for) counts the entries that the filters
// select, up to kSearchCountBound (and `total_more` when there are more). A moment that does not
// parse gives 400 naming its parameter ("since", "until", "from"); a domain that does not exist, or
// one outside the caller's, 404; an account that does not exist, no entries.
std::expected<nlohmann::json, Failure> ListLog(App& app, const Actor& actor, const LogFilter& f);

}  // namespace corvale::ui::manage
