/*
 * Reads a server's version text as three numbers and orders two such texts by them.
 * compare_versions sends both sides through parse_version, which hands each dotted part to
 * read_part; one unreadable part makes the whole text unreadable.
 */
#include "store/migrate/version.hpp"

#include <charconv>

namespace corvale::store::migrate {

bool is_mariadb(std::string_view version) { return version.find("MariaDB") != std::string_view::npos; }

std::string mariadb_number(std::string_view version) {
  const auto at = version.find("MariaDB");
  // At position 0, at - 1 would wrap to npos and substr would return the whole text.
  if (at == std::string_view::npos || at == 0) return {};
  return std::string(version.substr(0, at - 1));
}

namespace {

std::optional<long> read_part(std::string_view part) {
  part = part.substr(0, part.find('-'));
  // from_chars accepts no leading "+", so one is dropped by hand.
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  long value = 0;
  const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  long parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    const auto dot = text.find('.');
    const auto value = read_part(text.substr(0, dot));
    if (!value) return std::nullopt;
    parts[i] = *value;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto va = parse_version(a);
  const auto vb = parse_version(b);
  // Readable counts 1, unreadable 0: an unreadable `a` against a readable `b` gives 0 - 1 = -1.
  if (!va || !vb) return (va ? 1 : 0) - (vb ? 1 : 0);
  for (auto [x, y] : {std::pair{va->major, vb->major}, {va->minor, vb->minor}, {va->patch, vb->patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace corvale::store::migrate
