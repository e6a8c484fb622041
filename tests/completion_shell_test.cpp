// The completion scripts that `corvale completion SHELL` writes, loaded into the real shells
// and asked to complete partial command lines.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/process.hpp"

namespace corvale::testing {
namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

class Shells : public ::testing::Test {
 protected:
  TempDir dir;
  std::string bin;
  void SetUp() override {
    // The scripts call the program by the name the user typed, so put "corvale" on the PATH.
    bin = dir.path() + "/bin";
    std::filesystem::create_directories(bin);
    std::filesystem::create_symlink(corvale_binary(), bin + "/corvale");
  }
  std::map<std::string, std::optional<std::string>> env() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", bin + ":" + (path ? path : "/usr/bin:/bin")}, {"HOME", dir.path()}};
  }
  std::string script(const std::string& shell, bool descriptions) {
    std::vector<std::string> args{"completion", shell};
    if (!descriptions) args.push_back("--no-descriptions");
    const Outcome o = run({.args = args, .env = env()});
    EXPECT_EQ(o.status, 0);
    return dir.write("completion." + shell + (descriptions ? "" : ".nodesc"), o.out);
  }
  Outcome shell(const std::string& program, const std::vector<std::string>& args) {
    return run({.args = args, .env = env(), .cwd = dir.path(), .program = program});
  }

  // COMPREPLY after asking bash to complete `line` (words split at blanks, bash's own splitting
  // at ':' imitated for the last word).
  std::vector<std::string> bash(const std::string& line, bool descriptions = true) {
    const std::string file = script("bash", descriptions);
    const std::string program =
        "source '" + file + "'\n"
        "COMP_LINE=\"$1\"; COMP_POINT=${#COMP_LINE}\n"
        "read -r -a COMP_WORDS <<< \"$COMP_LINE\"\n"
        "[[ $COMP_LINE == *' ' ]] && COMP_WORDS+=('')\n"
        "last=${COMP_WORDS[-1]}\n"
        "if [[ $last == *:* ]]; then unset 'COMP_WORDS[-1]'; COMP_WORDS+=(\"${last%%:*}\" ':' \"${last#*:}\"); "
        "[[ -z ${COMP_WORDS[-1]} ]] && unset 'COMP_WORDS[-1]'; fi\n"
        "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))\n"
        "complete -p corvale >/dev/null || exit 3\n"
        "__corvale_complete\n"
        "printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    const Outcome o = shell("/bin/bash", {"--norc", "--noprofile", "-c", program, "bash", line});
    EXPECT_EQ(o.status, 0) << o.err;
    return lines(o.out);
  }

  // What fish offers for `line`, candidate and description.
  std::vector<std::string> fish(const std::string& line, bool descriptions = true) {
    const std::string file = script("fish", descriptions);
    const Outcome o = shell("/usr/bin/fish", {"--no-config", "-c", "source '" + file + "'; complete -C \"$argv[1]\"", line});
    EXPECT_EQ(o.status, 0) << o.err;
    return lines(o.out);
  }

  // The command line after typing `line` and asking for completion in an interactive zsh with
  // its completion system loaded. A widget of the test completes the word and writes the
  // resulting line to a file, so nothing depends on reading the terminal.
  std::string zsh(const std::string& line) {
    const std::string file = script("zsh", true);
    const std::string result = dir.path() + "/zsh-result";
    std::filesystem::remove(result);
    const std::string driver = dir.write("drive.zsh",
        "zmodload zsh/zpty\n"
        "zpty -b z 'zsh -f -i'\n"
        "zpty -w z \"bindkey -e; autoload -U compinit; compinit -u -D; source '" + file + "'; "
        "_report() { zle complete-word; print -r -- \\\"\\$BUFFER\\\" > '" + result + "'; }; "
        "zle -N _report; bindkey '^T' _report\"\n"
        "zpty -wn z \"$1\"$'\\x14'\n"
        "for i in {1..300}; do [[ -s '" + result + "' ]] && break; sleep 0.1; done\n"
        "zpty -d z\n");
    const Outcome o = shell("/usr/bin/zsh", {"-f", driver, line});
    EXPECT_EQ(o.status, 0) << o.err;
    std::ifstream in(result);
    std::string got;
    std::getline(in, got);
    while (!got.empty() && got.back() == ' ') got.pop_back();
    return got;
  }
};

TEST_F(Shells, Bash) {
  EXPECT_EQ(bash("corvale ins"), std::vector<std::string>{"install"});
  EXPECT_EQ(bash("corvale ui --a"), std::vector<std::string>{"--addr"});
  EXPECT_EQ(bash("corvale install --setup:p"), std::vector<std::string>{"postfix"});
  EXPECT_EQ(bash("corvale ", false), (std::vector<std::string>{"completion", "help", "install", "ui"}));
  const auto described = bash("corvale ");
  ASSERT_EQ(described.size(), 4u);
  EXPECT_EQ(described[2], "install     (installs the database config files for postfix and creates the database)");
  EXPECT_TRUE(bash("corvale install ").empty());  // no candidates: file names take over
}

TEST_F(Shells, Zsh) {
  EXPECT_EQ(zsh("corvale ins"), "corvale install");
  EXPECT_EQ(zsh("corvale ui --a"), "corvale ui --addr");
  EXPECT_EQ(zsh("corvale completion fi"), "corvale completion fish");
}

TEST_F(Shells, Fish) {
  EXPECT_EQ(fish("corvale ins"),
            std::vector<std::string>{"install\tinstalls the database config files for postfix and creates the database"});
  EXPECT_EQ(fish("corvale ui --a"),
            std::vector<std::string>{"--addr\teither tcp: or unix: e.g. tcp:localhost:3030 unix:/tmp/listen.sock"});
  EXPECT_EQ(fish("corvale ins", false), std::vector<std::string>{"install"});
}

}  // namespace
}  // namespace corvale::testing
