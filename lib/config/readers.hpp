// Readers of configuration files: each turns the whole text of a file into a tree whose top
// level is a mapping, or returns an error saying what is wrong and where. They never throw and
// never crash on malformed input. In every format, text that is not UTF-8 and nesting deeper
// than 256 levels are errors.
#pragma once

#include <expected>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/config/value.hpp"

namespace corvale::config {

std::expected<Map, base::Error> read_yaml(std::string_view text);
std::expected<Map, base::Error> read_json(std::string_view text);
std::expected<Map, base::Error> read_toml(std::string_view text);
// Lines of key=value (or key: value, or key value); a key "a.b" nests "b" inside "a".
std::expected<Map, base::Error> read_properties(std::string_view text);
// Lines of NAME=value, optionally behind "export"; values may be quoted.
std::expected<Map, base::Error> read_dotenv(std::string_view text);
// Flat keys "section.name"; entries before the first section header go to "DEFAULT".
std::expected<Map, base::Error> read_ini(std::string_view text);
// HCL, first version of the syntax.
std::expected<Map, base::Error> read_hcl(std::string_view text);

// The reader for a format name as it appears in a file extension ("json", "yml", "tfvars", ...),
// or nullptr for a name that is not one of the twelve supported extensions. Case-sensitive.
using Reader = std::expected<Map, base::Error> (*)(std::string_view);
Reader reader_for(std::string_view format);

// The twelve supported extensions, in the order the home-directory search tries them.
inline constexpr std::string_view kExtensions[] = {
    "json", "toml", "yaml", "yml", "properties", "props", "prop", "hcl", "tfvars", "dotenv",
    "env", "ini"};

}  // namespace corvale::config
