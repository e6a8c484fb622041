/*
 * Exercises the store from outside: a test puts files, links or pipes into a temporary directory,
 * configures a Store, calls read_in_config() and compares the path used and the text looked up.
 * The fixture makes that directory the working directory, so relative paths given to the store and
 * names given to Write() meet in the same place. Table-driven tests loop over their rows and call
 * Clear() where the files of one row could affect the next. Rows that must fail share one check
 * that nothing was kept. The last test calls lower_case_keys() directly and needs no files.
 */
#include "lib/config/store.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/config/test_values.hpp"

namespace corvale::config {
namespace {

namespace fs = std::filesystem;
using test::I;
using test::L;
using test::M;
using test::S;

using Files = std::vector<std::pair<std::string, std::string>>;

// Keeps a setting with empty text, printed as "", apart from an unset one, printed as nullopt; the
// lookup cases below expect both results.
std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "nullopt"; }

// Each test runs in a fresh temporary directory that is also the working directory, with
// HOME, DSN and the variable used for expansion saved and restored around it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in this array with a unique suffix, so it has to be a
    // writable buffer and is copied to dir_ only afterwards.
    char tmpl[] = "/tmp/corvale-config-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    for (const char* name : {"HOME", "DSN", "CORVALE_TEST_SUB"}) {
      const char* v = std::getenv(name);
      // getenv() gives null for an unset variable; storing that as nullopt lets TearDown() unset
      // it again instead of leaving it set to an empty text.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::unsetenv("DSN");
  }

  void TearDown() override {
    // The working directory is moved back before remove_all() below deletes the directory the test
    // ran in.
    fs::current_path(old_cwd_);
    for (const auto& [name, value] : saved_env_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }

  // Empties the temporary directory, which stays the working directory.
  void Clear() {
    // Only the entries go, not dir_ itself. remove_all() deletes a symbolic link rather than its
    // target, so a link to /dev/zero disappears without the device being touched.
    for (const auto& entry : fs::directory_iterator(dir_)) fs::remove_all(entry.path());
  }

  // Creates missing parent directories and replaces an existing file, which lets a test rewrite
  // the same name between reads. The stream is a temporary, so it is flushed and closed before the
  // function returns and the store sees the full content.
  void Write(const std::string& rel, const std::string& content) {
    const fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }

  // Links are made last and their targets are stored as given: a relative target is resolved from
  // the link's own directory, and it need not exist. That is how the tables make a dangling link
  // and a link that points to itself.
  void Populate(const Files& files, const std::vector<std::string>& dirs = {},
                const Files& links = {}) {
    for (const auto& [name, content] : files) Write(name, content);
    for (const auto& d : dirs) fs::create_directories(fs::path(dir_) / d);
    for (const auto& [name, target] : links) fs::create_symlink(target, fs::path(dir_) / name);
  }

  // A store set up the way the program sets up its own: search the temporary directory for
  // ".corvale" read as YAML.
  Store Searching() const {
    Store s;
    s.set_search_dir(dir_);
    s.set_config_name(".corvale");
    s.set_config_type("yaml");
    return s;
  }

  // Absolute and without a trailing slash; expected paths are built as dir_ + "/" + name and
  // compared as text.
  std::string dir_;

 private:
  fs::path old_cwd_;
  // nullopt marks a variable that was not set before the test.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
};

// Uses EXPECT checks only, so one call reports every part of the state that was wrongly kept, and
// the calling loop can go on to its next row. The lookup of "dsn" tests the file's settings alone,
// because the stores passed in have the overlay off.
void ExpectFailedRead(const Store& s, const std::expected<void, base::Error>& r,
                      const std::string& name) {
  EXPECT_FALSE(r.has_value()) << name;
  EXPECT_EQ(s.config_file_used(), "") << name;
  EXPECT_TRUE(s.settings().empty()) << name;
  EXPECT_EQ(s.get_string("dsn"), std::nullopt) << name;
}

// Each row is read through an explicit path while a searchable file is also present, so a wrong
// fallback would show up as success with "searched". Extensions are matched as written:
// "settings.YAML" fails, and in "conf.yaml/settings" the dot belongs to the directory, leaving the
// file without an extension.
TEST_F(StoreTest, ExplicitPathIsReadInTheFormatOfItsExtension) {
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> dirs;
    std::string path;
    bool ok;
    // nullopt in a row with ok set means the file was read but has no top-level "dsn", as in the
    // ini row, where the entry belongs to section db.
    std::optional<std::string> dsn;
  };
  const std::vector<Case> cases = {
      {"missing file", {}, {}, "missing.yaml", false, {}},
      {"upper-case extension", {{"settings.YAML", "dsn: x\n"}}, {}, "settings.YAML", false, {}},
      {"no extension", {{"settings", "dsn: x\n"}}, {}, "settings", false, {}},
      {"empty extension", {{"settings.", "dsn: x\n"}}, {}, "settings.", false, {}},
      {"dot only in a directory name",
       {{"conf.yaml/settings", "dsn: x\n"}},
       {},
       "conf.yaml/settings",
       false,
       {}},
      {"a directory", {}, {"dir.yaml"}, "dir.yaml", false, {}},
      {"parse error", {{"bad.json", "{"}}, {}, "bad.json", false, {}},
      {"json", {{"conf.json", R"({"dsn": "j"})"}}, {}, "./conf.json", true, "j"},
      {"toml, which would not read as YAML",
       {{"conf.toml", "dsn = 't'\n"}},
       {},
       "conf.toml",
       true,
       "t"},
      {"dotenv named by its extension alone", {{"sub/.env", "DSN=e\n"}}, {}, "sub/.env", true, "e"},
      {"properties", {{"a.b.props", "dsn: p\n"}}, {}, "a.b.props", true, "p"},
      {"ini keys are flat and never the top-level dsn",
       {{"conf.ini", "[db]\ndsn = i\n"}},
       {},
       "conf.ini",
       true,
       std::nullopt},
  };
  for (const Case& c : cases) {
    Clear();
    Populate(c.files, c.dirs);
    // A file the search would find: an explicit path must never fall back to it.
    Write(".corvale.yaml", "dsn: searched\n");
    // The search settings are filled in as well, so the store has both ways to find a file and the
    // explicit path must win.
    Store s = Searching();
    s.set_config_file(c.path);
    const auto r = s.read_in_config();
    if (!c.ok) {
      ExpectFailedRead(s, r, c.name);
      continue;
    }
    // The streamed message is evaluated only when the assertion fails, which is the only time
    // r.error() may be called.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(s.config_file_used(), c.path) << c.name;
    EXPECT_EQ(s.get_string("dsn"), c.dsn) << c.name << ": got " << show(s.get_string("dsn"));
  }
}

// The section name becomes the first part of the key, and an entry before any section is found
// under "default". Both parts are lower-cased: [DB] with DSN answers to "db.dsn", while plain
// "dsn" stays unset.
TEST_F(StoreTest, IniEntriesAreFoundByTheirFlatKey) {
  Write("conf.ini", "top = 1\n[DB]\nDSN = i\n");
  Store s;
  s.set_config_file("conf.ini");
  ASSERT_TRUE(s.read_in_config().has_value());
  EXPECT_EQ(s.get_string("db.dsn"), "i");
  EXPECT_EQ(s.get_string("default.top"), "1");
  EXPECT_EQ(s.get_string("dsn"), std::nullopt);
}

TEST_F(StoreTest, EmptyExplicitPathKeepsTheEarlierOne) {
  Write("conf.json", R"({"dsn": "j"})");
  Store s;
  // No search directory or name is set here, so the read can only reach conf.json if the second,
  // empty call left the first path in place.
  s.set_config_file("conf.json");
  s.set_config_file("");
  ASSERT_TRUE(s.read_in_config().has_value());
  EXPECT_EQ(s.config_file_used(), "conf.json");
}

// The rows fix the search order by placing two candidates side by side: the json and toml names
// come before yaml, and ini comes before the bare name. Only a directory or a name whose status
// cannot be read is skipped; a file that is found but does not parse ends the search. In the
// unreadable row, one link points to itself and the other to nothing, so following either fails
// and .corvale.yaml is used.
TEST_F(StoreTest, SearchTakesTheFirstNameThatIsAFileAndReadsItAsYaml) {
  struct Case {
    std::string name;
    Files files;
    std::vector<std::string> dirs;
    Files links;
    std::string used;  // the name found, empty when the read must fail
    std::optional<std::string> dsn;
  };
  const std::vector<Case> cases = {
      {"yaml", {{".corvale.yaml", "dsn: y\n"}}, {}, {}, ".corvale.yaml", "y"},
      {"a json-named file comes first and is read as YAML",
       {{".corvale.json", "dsn: from-json-name\n"}, {".corvale.yaml", "dsn: y\n"}},
       {},
       {},
       ".corvale.json",
       "from-json-name"},
      {"a toml-named file that is not YAML fails without going on",
       {{".corvale.toml", "dsn = 'x'\n"}, {".corvale.yaml", "dsn: y\n"}},
       {},
       {},
       "",
       {}},
      {"a directory is passed over",
       {{".corvale.yml", "dsn: yml\n"}},
       {".corvale.yaml"},
       {},
       ".corvale.yml",
       "yml"},
      {"a name whose status cannot be read is passed over",
       {{".corvale.yaml", "dsn: y\n"}},
       {},
       {{".corvale.json", ".corvale.json"}, {".corvale.toml", "missing-target"}},
       ".corvale.yaml",
       "y"},
      {"the last extension comes before the bare name",
       {{".corvale.ini", "dsn: ini\n"}, {".corvale", "dsn: bare\n"}},
       {},
       {},
       ".corvale.ini",
       "ini"},
      {"the bare name", {{".corvale", "dsn: bare\n"}}, {}, {}, ".corvale", "bare"},
      {"other names are not searched",
       {{"corvale.yaml", "dsn: x\n"}, {".corvale.txt", "dsn: x\n"}, {".corvale.YAML", "dsn: x\n"}},
       {},
       {},
       "",
       {}},
      {"an empty file is read and sets nothing",
       {{".corvale.yaml", ""}},
       {},
       {},
       ".corvale.yaml",
       std::nullopt},
      {"a top-level list is an error", {{".corvale.yaml", "- dsn\n"}}, {}, {}, "", {}},
      {"an upper-case key sets dsn",
       {{".corvale.yaml", "DSN: upper\n"}},
       {},
       {},
       ".corvale.yaml",
       "upper"},
      {"nothing to find", {}, {}, {}, "", {}},
  };
  for (const Case& c : cases) {
    Clear();
    Populate(c.files, c.dirs, c.links);
    Store s = Searching();
    const auto r = s.read_in_config();
    if (c.used.empty()) {
      ExpectFailedRead(s, r, c.name);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    // A searched file is reported by its joined path, unlike an explicit one, which is reported
    // exactly as it was given.
    EXPECT_EQ(s.config_file_used(), dir_ + "/" + c.used) << c.name;
    EXPECT_EQ(s.get_string("dsn"), c.dsn) << c.name << ": got " << show(s.get_string("dsn"));
  }
}

TEST_F(StoreTest, FailedReadClearsEarlierSettings) {
  Write(".corvale.yaml", "dsn: first\n");
  Store s = Searching();
  // The first read has to succeed with a value, otherwise the emptiness checked after the second
  // read would prove nothing.
  ASSERT_TRUE(s.read_in_config().has_value());
  ASSERT_EQ(s.get_string("dsn"), "first");
  Write(".corvale.yaml", "dsn: [unclosed\n");
  // The store is bound by reference, so the helper looks at its state after the read has finished,
  // whichever argument is evaluated first.
  ExpectFailedRead(s, s.read_in_config(), "second read");
}

// Only a regular file, reached through links or not, of at most kMaxFileSize bytes is read;
// anything else fails at once, like a missing file, whether named or found by the search. A
// FIFO without a writer would block an ordinary open, and a device never ends.
TEST_F(StoreTest, OnlyRegularFilesUpToTheSizeLimitAreRead) {
  // JSON allows blanks before the value, so padded files stay valid and only their size decides:
  // this text is 12 bytes, and 16777204 blanks bring it to the limit of 16777216. A requested size
  // below 12 would wrap around in the unsigned subtraction.
  const std::string json = R"({"dsn": "j"})";
  // JSON padded with blanks to `size` bytes.
  const auto padded = [&](std::size_t size) { return std::string(size - json.size(), ' ') + json; };
  struct Case {
    std::string name;
    Files files;
    Files links;
    std::vector<std::string> fifos;
    std::string path;  // empty: search
    std::string used;  // the path read, empty when the read must fail
  };
  // In the search rows a special file sits at a name tried before a valid file. It exists and is
  // not a directory, so it is chosen and the read fails, instead of the search moving on to the
  // next name.
  const std::vector<Case> cases = {
      {"a FIFO", {}, {}, {"pipe.json"}, "pipe.json", ""},
      {"a link to a FIFO", {}, {{"link.json", "pipe"}}, {"pipe"}, "link.json", ""},
      {"a link to an endless device", {}, {{"zero.json", "/dev/zero"}}, {}, "zero.json", ""},
      {"a link to an empty device", {}, {{"null.json", "/dev/null"}}, {}, "null.json", ""},
      {"a link to a regular file",
       {{"conf.json", json}},
       {{"link.json", "conf.json"}},
       {},
       "link.json",
       "link.json"},
      {"exactly the limit",
       {{"big.json", padded(Store::kMaxFileSize)}},
       {},
       {},
       "big.json",
       "big.json"},
      {"one byte more", {{"big.json", padded(Store::kMaxFileSize + 1)}}, {}, {}, "big.json", ""},
      {"a FIFO found by the search stops it",
       {{".corvale.yml", "dsn: y\n"}},
       {},
       {".corvale.yaml"},
       "",
       ""},
      {"a link to a device found by the search stops it",
       {{".corvale.yaml", "dsn: y\n"}},
       {{".corvale.json", "/dev/zero"}},
       {},
       "",
       ""},
      {"a link to a regular file found by the search",
       {{"real", "dsn: j\n"}},
       {{".corvale.yaml", "real"}},
       {},
       "",
       ".corvale.yaml"},
  };
  for (const Case& c : cases) {
    Clear();
    Populate(c.files, {}, c.links);
    // Pipes are created without anyone opening them for writing, so a store that opened one in the
    // ordinary blocking way would hang the test rather than fail it.
    for (const auto& f : c.fifos) {
      ASSERT_EQ(::mkfifo((fs::path(dir_) / f).c_str(), 0600), 0) << c.name;
    }
    Store s = Searching();
    // An empty path leaves the store in search mode, which lets the same loop serve both the
    // explicit and the searched rows.
    s.set_config_file(c.path);
    const auto r = s.read_in_config();
    if (c.used.empty()) {
      ExpectFailedRead(s, r, c.name);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
    EXPECT_EQ(s.config_file_used(), c.path.empty() ? dir_ + "/" + c.used : c.used) << c.name;
    EXPECT_EQ(s.get_string("dsn"), "j") << c.name << ": got " << show(s.get_string("dsn"));
  }
}

// Each spelling of the directory must lead to the same clean absolute path. "nowhere" does not
// exist on disk, so "sub/./nowhere/.." works only if the path is cleaned as text before it is
// used. An empty directory means the working directory, like ".".
TEST_F(StoreTest, SearchDirExpandsVariablesAndIsMadeAbsoluteAndClean) {
  Write(".corvale.yaml", "dsn: top\n");
  Write("sub/.corvale.yaml", "dsn: sub\n");
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("CORVALE_TEST_SUB", "sub", 1);
  struct Case {
    std::string dir;
    std::string want;  // the directory searched
  };
  const std::vector<Case> cases = {
      {"$HOME", dir_},
      {"${HOME}/sub", dir_ + "/sub"},
      {"$HOME/$CORVALE_TEST_SUB", dir_ + "/sub"},
      {"${HOME}//sub/./nowhere/..", dir_ + "/sub"},
      {"sub", dir_ + "/sub"},
      {"./sub/../sub/", dir_ + "/sub"},
      {".", dir_},
      {"", dir_},
  };
  for (const Case& c : cases) {
    Store s = Searching();
    // Replaces the directory that Searching() already set; the last call counts.
    s.set_search_dir(c.dir);
    const auto r = s.read_in_config();
    ASSERT_TRUE(r.has_value()) << '"' << c.dir << "\": " << r.error().message();
    EXPECT_EQ(s.config_file_used(), c.want + "/.corvale.yaml") << '"' << c.dir << '"';
  }
}

// An empty variable and an unset one must behave alike, so rows use "" as well as nullopt. With
// the overlay off, even a non-empty DSN is ignored.
TEST_F(StoreTest, EnvironmentOverridesTheFileWhenSetAndNotEmpty) {
  struct Case {
    std::string name;
    std::string file;
    std::optional<std::string> env;
    bool overlay;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"file only", "dsn: f\n", std::nullopt, true, "f"},
      {"environment wins", "dsn: f\n", "e", true, "e"},
      {"empty variable counts as unset", "dsn: f\n", "", true, "f"},
      {"overlay off", "dsn: f\n", "e", false, "f"},
      {"environment without the file key", "other: 1\n", "e", true, "e"},
      {"neither", "other: 1\n", "", true, std::nullopt},
  };
  for (const Case& c : cases) {
    Write(".corvale.yaml", c.file);
    // The variable outlives a row, so every row sets or unsets it explicitly instead of inheriting
    // the previous value.
    if (c.env) {
      ::setenv("DSN", c.env->c_str(), 1);
    } else {
      ::unsetenv("DSN");
    }
    Store s = Searching();
    if (c.overlay) s.enable_env_overlay();
    ASSERT_TRUE(s.read_in_config().has_value()) << c.name;
    EXPECT_EQ(s.get_string("dsn"), c.want) << c.name << ": got " << show(s.get_string("dsn"));
  }
}

TEST_F(StoreTest, SectionKeysAreOverriddenByVariablesWithUnderscores) {
  Write(".corvale.yaml", "ui:\n  manage: false\n  session_key: k\n");
  Store s = Searching();
  s.enable_env_overlay();
  // Without this the variable looked up for "ui.manage" would keep the dot, and UI_MANAGE would
  // have no effect.
  s.replace_in_env_keys('.', '_');
  ASSERT_TRUE(s.read_in_config().has_value());
  ::unsetenv("UI_MANAGE");
  EXPECT_EQ(s.get_string("ui.manage"), "false");
  ::setenv("UI_MANAGE", "true", 1);
  // The file is not read again between these checks: the environment is consulted at each lookup,
  // so a change made after read_in_config() is seen at once.
  EXPECT_EQ(s.get_string("ui.manage"), "true");
  EXPECT_EQ(s.get_string("UI.Manage"), "true");
  ::setenv("UI_MANAGE", "", 1);  // empty counts as unset, as for every key
  EXPECT_EQ(s.get_string("ui.manage"), "false");
  ::unsetenv("UI_MANAGE");
  // An underscore that is already part of a key does not hinder finding it in the file; just the
  // dot separates the levels.
  EXPECT_EQ(s.get_string("ui.session_key"), "k");
}

// Pins down which entry wins and what counts as set. "a.b" finds the flat key before the nested
// one, and "x.y.z" steps into "x" and then matches "y.z" there as a single key. A null gives
// nullopt, while a list or mapping is present but has no text and gives "". "f.x" is unset because
// a number has nothing below it.
TEST_F(StoreTest, LookupIgnoresCaseFollowsDotsAndGivesText) {
  Write("conf.json", R"({"a.b": "flat", "a": {"b": "nested", "c": "only-nested"},
    "x": {"y.z": "flat-inside"}, "Outer": {"Inner": 5}, "f": 2.5, "t": true, "n": null,
    "l": [1], "list": [{"Key": "v"}]})");
  Store s;
  s.set_config_file("conf.json");
  ASSERT_TRUE(s.read_in_config().has_value());
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a.b", "flat"},
      {"A.B", "flat"},
      {"a.c", "only-nested"},
      {"x.y.z", "flat-inside"},
      {"outer.inner", "5"},
      {"OUTER.Inner", "5"},
      {"f", "2.5"},
      {"t", "true"},
      {"n", std::nullopt},
      {"l", ""},
      {"a", ""},
      {"missing", std::nullopt},
      {"a.missing", std::nullopt},
      {"f.x", std::nullopt},
  };
  for (const auto& [key, want] : cases) {
    EXPECT_EQ(s.get_string(key), want) << key << ": got " << show(s.get_string(key));
  }
  // Mappings inside lists keep the case of their keys.
  EXPECT_EQ(s.settings().at("list"), L({M({{"Key", S("v")}})}));
}

TEST(LowerCaseKeys, LowersMappingsNotInsideLists) {
  struct Case {
    std::string name;
    Map in;
    Map want;
  };
  // Keys are ordered by byte value, so "B" comes before "b"; both become "b", and the later entry,
  // 2, replaces 1.
  const std::vector<Case> cases = {
      {"nested mappings",
       {{"A", M({{"B", M({{"C", I(1)}})}})}},
       {{"a", M({{"b", M({{"c", I(1)}})}})}}},
      {"keys differing in case: the later in key order wins",
       {{"B", I(1)}, {"b", I(2)}},
       {{"b", I(2)}}},
      {"mappings inside lists keep their keys",
       {{"L", L({M({{"K", I(1)}})})}},
       {{"l", L({M({{"K", I(1)}})})}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lower_case_keys(c.in), c.want) << c.name;
  }
}

}  // namespace
}  // namespace corvale::config
