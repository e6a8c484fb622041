// Store: the process-wide configuration. It is told which file to read (an explicit path, or a
// directory to search with a base name and a format), reads it once, and then answers setting
// lookups, with environment variables overriding the file when the overlay is on.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/config/value.hpp"

namespace corvale::config {

class Store {
 public:
  // The largest configuration file that is read: 16 MiB.
  static constexpr std::size_t kMaxFileSize = std::size_t{16} << 20;
  // Read exactly this file; its format follows its extension (case-sensitive). An empty path
  // leaves the store as it was.
  void set_config_file(std::string path);
  // Search this directory: references to environment variables ($NAME, ${NAME}) are expanded,
  // a relative path is made absolute against the working directory, and the path is cleaned.
  void set_search_dir(std::string_view dir);
  // The base name searched for (".corvale") and the format every found file is parsed in.
  void set_config_name(std::string name);
  void set_config_type(std::string format);
  // Environment variables named by a key in upper case override the file.
  void enable_env_overlay();
  // In the name of a key's environment variable, `from` is written `to` ('.' as '_': the key
  // "ui.manage" is overridden by UI_MANAGE). Keys without `from` are not affected.
  void replace_in_env_keys(char from, char to) { env_key_replacements_.emplace_back(from, to); }

  // Finds, reads and parses the file. With an explicit path, that file in the format its
  // extension names. Otherwise the search directory is tried for name + "." + each of
  // kExtensions in order and then the bare name; the first that exists and is not a directory
  // is read, always in the configured type, and a failure to read or parse it does not go on
  // searching. Only a regular file (symbolic links followed) of at most kMaxFileSize bytes can
  // be read; anything else (a FIFO, a device, a socket, a larger file) fails like a missing
  // file, without blocking. On success the settings are replaced by the file's tree (keys
  // lower-cased in every mapping not inside a list) and config_file_used() names it; on any
  // failure the settings and the used path are left empty and the error says why (a missing
  // file's error carries the system error code).
  std::expected<void, base::Error> read_in_config();

  // The explicit path as given, or the search directory joined with the name found.
  const std::string& config_file_used() const { return used_; }

  // The setting `key` (compared without regard to case, nested keys joined by "."): the
  // environment variable when the overlay is on and it is set and not empty, else the file's
  // value in its text form (to_text), else nullopt ("not set"). A key present in the file with
  // no value (null) counts as not set. A flat key holding dots ("section.name") is found before
  // a mapping "section" holding "name".
  std::optional<std::string> get_string(std::string_view key) const;

  const Map& settings() const { return settings_; }

 private:
  std::string file_;
  std::string search_dir_;
  std::string name_;
  std::string type_;
  bool env_overlay_ = false;
  std::vector<std::pair<char, char>> env_key_replacements_;
  std::string used_;
  Map settings_;
};

// The one store of the process.
Store& global_store();

// Lower-cases the keys of `m` and of every mapping nested directly in a mapping; mappings inside
// lists keep their keys. When two keys differ only in case, the later one in key order wins.
Map lower_case_keys(Map m);

}  // namespace corvale::config
