// The database server's version text and the rules that compare it with fixed versions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvale::store::migrate {

// Whether the version text names a MariaDB server.
bool is_mariadb(std::string_view version);

// The MariaDB version number: the text before the character that precedes "MariaDB"
// ("10.6.7-MariaDB" gives "10.6.7"). Empty when nothing stands before it.
std::string mariadb_number(std::string_view version);

struct Version {
  long major = 0, minor = 0, patch = 0;
};

// Major, minor and patch from the first three "."-separated parts, each cut at its first "-";
// missing parts are 0. nullopt when one of them is not a decimal integer.
std::optional<Version> parse_version(std::string_view text);

// Negative, zero or positive as `a` is older than, equal to or newer than `b`. An unreadable
// `a` is older than a readable `b`; two unreadable versions are equal.
int compare_versions(std::string_view a, std::string_view b);

// Whether `version` compares older than `threshold`.
inline bool older_than(std::string_view version, std::string_view threshold) {
  return compare_versions(version, threshold) < 0;
}

}  // namespace corvale::store::migrate
