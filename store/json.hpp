// The JSON form of the records, the one the management API speaks: an object with the column
// names as keys (`goto` for the alias), times in RFC 3339 UTC ("2026-12-22T09:03:38Z"), NULL as
// null, and no password field at all: neither Account's nor Mailbox's hash ever leaves the
// program through it. Found by nlohmann::json's conversions: `nlohmann::json j = domain;`.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "store/records.hpp"

namespace corvale::store {

void to_json(nlohmann::json& j, const Account& r);
void to_json(nlohmann::json& j, const Alias& r);
void to_json(nlohmann::json& j, const Domain& r);
void to_json(nlohmann::json& j, const Logentry& r);
void to_json(nlohmann::json& j, const Mailbox& r);

// A time as RFC 3339 UTC text in whole seconds.
std::string Rfc3339(Time t);

}  // namespace corvale::store
