// The JSON form of the records, the one the management API speaks: an object with the column
// names as keys (`goto` for the alias), times in RFC 3339 UTC ("2026-12-22T09:03:38Z"), NULL as
// null, and no password field at all: neither Account's nor Mailbox's hash ever leaves the
// program through it. Found by nlohmann::json's conversions: `nlohmann::json j = domain;`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "store/records.hpp"

namespace corvale::store {

void to_json(nlohmann::json& j, const Account& r);
void to_json(nlohmann::json& j, const Alias& r);
void to_json(nlohmann::json& j, const Domain& r);
void to_json(nlohmann::json& j, const Logentry& r);
void to_json(nlohmann::json& j, const Mailbox& r);

// The same form written as JSON text at the end of `out`, fields in declared order: what a list
// of many records is answered with, without building a tree for each.
void AppendJson(std::string& out, const Account& r);
void AppendJson(std::string& out, const Alias& r);
void AppendJson(std::string& out, const Domain& r);
void AppendJson(std::string& out, const Logentry& r);
void AppendJson(std::string& out, const Mailbox& r);

// A time as RFC 3339 UTC text in whole seconds ("2026-12-22T09:03:38Z").
std::string Rfc3339(Time t);
void AppendRfc3339(std::string& out, Time t);
// `s` as a JSON string, quoted and escaped; bytes that are not UTF-8 become U+FFFD, as the tree
// form writes them.
void AppendJsonString(std::string& out, std::string_view s);

}  // namespace corvale::store
