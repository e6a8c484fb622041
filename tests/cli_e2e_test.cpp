// End-to-end runs of the corvale binary: help and usage texts, command-line errors with their
// streams and exit statuses, and which configuration file is announced.
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/expected_texts.hpp"
#include "tests/process.hpp"

namespace corvale::testing {
namespace {

// Ends in an empty line, which separates it from the usage when kRootHelp joins the two.
const std::string kRootLong =
    "corvale keeps the database of a mail host: its virtual domains, mailboxes,\n"
    "aliases, administrator accounts and audit log.\n"
    "\n"
    "  corvale install   brings the database to corvale's schema: missing tables,\n"
    "                    columns and keys are added in one transaction, and\n"
    "                    nothing is ever dropped.\n"
    "  corvale ui        serves the web management pages over TCP or a Unix socket.\n"
    "\n"
    "The database connection is the setting dsn, read from the DSN environment\n"
    "variable or from the configuration file ($HOME/.corvale.yaml by default).\n"
    "\n";

// The text starts right after the opening parenthesis, so there is no empty first line. The
// strings below are built from this one at start-up in the order they are defined, so it has to
// stay above them.
const std::string kRootCommands = R"(Usage:
  corvale [command]

Available Commands:
  completion  Generate the autocompletion script for the specified shell
  help        Help about any command
  install     installs the database config files for postfix and creates the database
  ui          serves the management ui over http
)";

// The line break right after the opening parenthesis is wanted: kRootCommands ends its last line,
// and this adds the empty line before "Flags:".
const std::string kRootUsage = kRootCommands + R"(
Flags:
      --config string   config file (default is $HOME/.corvale.yaml)
  -h, --help            help for corvale
  -t, --toggle          Help message for toggle

Use "corvale [command] --help" for more information about a command.
)";

// The root's usage as the help command shows it for an unknown topic: the root has not run,
// so it has no help flag.
const std::string kRootUsageNoHelpFlag = kRootCommands + R"(
Flags:
      --config string   config file (default is $HOME/.corvale.yaml)
  -t, --toggle          Help message for toggle

Use "corvale [command] --help" for more information about a command.
)";

// Expected for a bare run as well as for --help, as the first rows of the table in
// TextsStreamsAndStatuses show.
const std::string kRootHelp = kRootLong + kRootUsage;

const std::string kInstallHelp =
    "installs the database config files for postfix and creates the database\n\n" + kInstallUsage;

// The "(default ...)" note belongs to the help text alone; the candidate line for --addr in
// CandidateRequests comes without it.
const std::string kUiUsage = R"(Usage:
  corvale ui [flags]

Flags:
      --addr string   either tcp: or unix: e.g. tcp:localhost:3030 unix:/tmp/listen.sock (default "tcp:localhost:8080")
      --debug         enable dev mode
  -h, --help          help for ui

Global Flags:
      --config string   config file (default is $HOME/.corvale.yaml)
)";

const std::string kUiHelp = "serves the management ui over http\n\n" + kUiUsage;

// The standard error of a failure reported with the usage of the failing command.
std::string failure_with_usage(const std::string& error, const std::string& usage) {
  // The error is expected twice, before and after the usage. A usage such as kUiUsage already ends
  // its last line, so the extra "\n" makes an empty line before the second "Error:".
  return "Error: " + error + "\n" + usage + "\n" + "Error: " + error + "\n";
}

// An error with suggestions ends in a line break of its own, so "instal" gives an empty line
// between "install" and "Run 'corvale --help'", while plain "bogus" gives none. The second copy of
// the error follows the same rule.
std::string unknown_command(const std::string& error) {
  return "Error: " + error + "\n" + "Run 'corvale --help' for usage.\n" + "Error: " + error + "\n";
}

// One run of the binary: its words and the exact output, error text and exit status it must give.
struct Case {
  // Shown when a check fails, to tell which row it was.
  std::string name;
  std::vector<std::string> args;
  std::string out;
  std::string err;
  int status;
};

class Cli : public ::testing::Test {
 protected:
  // A home with a configuration file, so that any loading of it shows in the notice.
  // The install runs go to a database of their own; DSN overrides the file's setting.
  TempDir home;
  // Set in SetUp and passed to the runs as the DSN variable by run_in_home.
  std::string dsn;
  void SetUp() override {
    // The value only has to parse: its job is to make a loaded file visible through the notice,
    // while the connection comes from DSN.
    home.write(".corvale.yaml", "dsn: from-home\n");
    dsn = fresh_database(unique_name("corvale_cli_e2e"));
  }
  // The helper for tests whose runs may reach the configuration or the database. Tests that need
  // another home, working directory or program name call run() themselves.
  Outcome run_in_home(std::vector<std::string> args) {
    return run({.args = std::move(args), .env = {{"HOME", home.path()}, {"DSN", dsn}}});
  }
};

TEST_F(Cli, TextsStreamsAndStatuses) {
  // The home's path is known only at run time, so the notice, and with it the table, is built
  // inside the test.
  const std::string notice = "Using config file: " + home.path() + "/.corvale.yaml\n";
  // The notice marks how far a run got. Rows that run install, ui or the help command expect it;
  // rows ended by a help flag, by the bare root or by a command-line error expect none. Parsing
  // goes on after a help flag, so "-hx" fails on the x, and "-x" in its message is what was left
  // of the word. After "--" the words are plain arguments, so "--bogus" passes there. An unknown
  // help topic reports on standard error yet exits with 0.
  const Case cases[] = {
      {"no words", {}, kRootHelp, "", 0},
      {"toggle", {"-t"}, kRootHelp, "", 0},
      {"config only", {"--config", "x.yaml"}, kRootHelp, "", 0},
      {"lone dash", {"-"}, kRootHelp, "", 0},
      {"root help flag", {"--help"}, kRootHelp, "", 0},
      {"help flag before a command", {"--help", "install"}, kRootHelp, "", 0},
      {"install help", {"install", "--help"}, kInstallHelp, "", 0},
      {"install short help", {"install", "-h"}, kInstallHelp, "", 0},
      {"help command", {"help", "install"}, kInstallHelp, notice, 0},
      {"help command for root", {"help"}, kRootHelp, notice, 0},
      {"ui help", {"ui", "--help"}, kUiHelp, "", 0},
      {"install runs", {"install"}, "", notice, 0},
      {"install extra words", {"install", "extra", "words"}, "", notice, 0},
      {"setup flags", {"install", "--setup:dovecot=false", "--setup:postfix=0"}, "", notice, 0},
      // An address with neither prefix makes the ui action return after its mode line.
      {"ui debug=false", {"ui", "--debug=false", "--addr", "none"}, "release mode\n", notice, 0},
      {"combined shorthands", {"-th"}, kRootHelp, "", 0},
      {"last value wins", {"ui", "--addr", "tcp:127.0.0.1:1", "--addr=none"}, "release mode\n", notice, 0},
      {"double dash", {"install", "--", "-t", "--bogus"}, "", notice, 0},
      {"unknown command with suggestion", {"instal"}, "",
       unknown_command("unknown command \"instal\" for \"corvale\"\n\nDid you mean this?\n\tinstall\n"), 1},
      {"two suggestions in attachment order", {"i"}, "",
       unknown_command("unknown command \"i\" for \"corvale\"\n\nDid you mean this?\n\tinstall\n\tui\n"), 1},
      {"prefix suggestion", {"comp"}, "",
       unknown_command("unknown command \"comp\" for \"corvale\"\n\nDid you mean this?\n\tcompletion\n"), 1},
      {"help does not rescue an unknown command", {"bogus", "--help"}, "",
       unknown_command("unknown command \"bogus\" for \"corvale\""), 1},
      {"no abbreviation or case change", {"INSTALL"}, "",
       unknown_command("unknown command \"INSTALL\" for \"corvale\"\n\nDid you mean this?\n\tinstall\n"), 1},
      {"non-UTF-8 word", {"\xff\xfe"}, "",
       unknown_command("unknown command \"\\xff\\xfe\" for \"corvale\"\n\nDid you mean this?\n\tui\n"), 1},
      {"root toggle after install", {"install", "-t"}, "",
       failure_with_usage("unknown shorthand flag: 't' in -t", kInstallUsage), 1},
      {"unknown shorthand inside a word", {"install", "-hx"}, "",
       failure_with_usage("unknown shorthand flag: 'x' in -x", kInstallUsage), 1},
      {"unknown long flag", {"install", "--bogus"}, "",
       failure_with_usage("unknown flag: --bogus", kInstallUsage), 1},
      {"missing argument", {"ui", "--addr"}, "",
       failure_with_usage("flag needs an argument: --addr", kUiUsage), 1},
      {"invalid boolean", {"ui", "--debug=maybe"}, "",
       failure_with_usage(
           "invalid argument \"maybe\" for \"--debug\" flag: expected a boolean (true or false)",
           kUiUsage),
       1},
      {"invalid boolean with shorthand", {"--toggle=yes"}, "",
       failure_with_usage(
           "invalid argument \"yes\" for \"-t, --toggle\" flag: expected a boolean (true or false)",
           kRootUsage),
       1},
      {"triple dash", {"---x"}, "", failure_with_usage("bad flag syntax: ---x", kRootUsage), 1},
      {"dash dash equals", {"install", "--=x"}, "",
       failure_with_usage("bad flag syntax: --=x", kInstallUsage), 1},
      {"shorthand with equals and nothing", {"-t="}, "",
       failure_with_usage("unknown shorthand flag: '=' in -=", kRootUsage), 1},
      {"help topic unknown", {"help", "bogus"}, "",
       notice + "Unknown help topic [`bogus`]\n" + kRootUsageNoHelpFlag, 0},
      {"help topic unknown, two words", {"help", "bogus", "x`y"}, "",
       notice + "Unknown help topic [`bogus` \"x`y\"]\n" + kRootUsageNoHelpFlag, 0},
  };
  // The rows share one home and one database, so the install rows after the first run on a
  // database that already has the schema and must succeed there too.
  for (const Case& c : cases) {
    // Output and errors are compared whole, so a text on the wrong stream fails both checks.
    // EXPECT lets the remaining rows run after a failure.
    const Outcome o = run_in_home(c.args);
    EXPECT_EQ(o.out, c.out) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
    EXPECT_EQ(o.status, c.status) << c.name;
  }
}

TEST_F(Cli, ProgramFileNameDoesNotChangeTexts) {
  // A help flag ends the run before any configuration is looked for, so no home or DSN is given.
  const Outcome o = run({.args = {"install", "--help"}, .argv0 = "/usr/local/bin/mailadm"});
  EXPECT_EQ(o.out, kInstallHelp);
  // The same for an error text, this time with a bare name in place of a path: the message still
  // says "corvale".
  const Outcome e = run({.args = {"instal"}, .argv0 = "other"});
  EXPECT_EQ(e.err, unknown_command("unknown command \"instal\" for \"corvale\"\n\nDid you mean this?\n\tinstall\n"));
}

// Without standard output, or with an output pipe nobody reads, a run ends as it would with
// its output read: the help text is lost, the error still reaches standard error.
TEST(CliOutput, StatusesWithoutAUsableStandardOutput) {
  // Left empty, so there is no configuration file whose notice could mix with the errors checked
  // below.
  TempDir home;
  for (const auto mode : {Run::Stdout::kClosed, Run::Stdout::kNoReader}) {
    // As a number the mode can be streamed into the failure messages, to tell which of the two
    // cases went wrong.
    const int m = static_cast<int>(mode);
    const Outcome help =
        run({.args = {"--help"}, .env = {{"HOME", home.path()}}, .stdout_mode = mode});
    // Writing the help must fail quietly: death by SIGPIPE or a reported write error would show in
    // the status or in the error text.
    EXPECT_EQ(help.status, 0) << m;
    EXPECT_EQ(help.err, "") << m;
    const Outcome unknown =
        run({.args = {"bogus"}, .env = {{"HOME", home.path()}}, .stdout_mode = mode});
    // The full error text is expected, both copies of the error line included, so losing standard
    // output must not cut the report short.
    EXPECT_EQ(unknown.status, 1) << m;
    EXPECT_EQ(unknown.err, unknown_command("unknown command \"bogus\" for \"corvale\"")) << m;
  }
}

TEST_F(Cli, VeryLongWordsAreReportedNotCrashedOn) {
  // 100000 stays below 131072 bytes even with the "--" added further down, so the system still
  // starts the program.
  const std::string word(100000, 'x');  // a single argument is limited to 128 KiB
  const Outcome o = run_in_home({word});
  EXPECT_EQ(o.status, 1);
  // The word appears in both copies of the error line, so over 200000 bytes come back, more than a
  // Linux pipe holds by default. No suggestion is expected for it.
  EXPECT_EQ(o.err, unknown_command("unknown command \"" + word + "\" for \"corvale\""));
  // The same length as a flag name, which takes the other error path, the one that prints the
  // usage.
  const Outcome f = run_in_home({"install", "--" + word});
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, failure_with_usage("unknown flag: --" + word, kInstallUsage));
}

TEST_F(Cli, CompletionCommands) {
  // Without a shell name the command shows its help and succeeds. No notice is expected although
  // the home has a configuration file.
  const Outcome help = run_in_home({"completion"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  // Searched for instead of compared whole, so the description printed ahead of the usage may
  // change without breaking the test.
  EXPECT_NE(help.out.find("Usage:\n  corvale completion [command]\n\nAvailable Commands:\n"
                          "  bash        Generate the autocompletion script for bash\n"
                          "  fish        Generate the autocompletion script for fish\n"
                          "  powershell  Generate the autocompletion script for powershell\n"
                          "  zsh         Generate the autocompletion script for zsh\n\n"
                          "Flags:\n  -h, --help   help for completion\n\n"
                          "Global Flags:\n      --config string   config file (default is $HOME/.corvale.yaml)\n\n"
                          "Use \"corvale completion [command] --help\" for more information about a command.\n"),
            std::string::npos)
      << help.out;
  const Outcome bash = run_in_home({"completion", "bash", "--help"});
  EXPECT_NE(bash.out.find("Usage:\n  corvale completion bash [flags]\n\nFlags:\n"
                          "  -h, --help              help for bash\n"
                          "      --no-descriptions   disable completion descriptions\n"),
            std::string::npos)
      << bash.out;
  // The scripts get their candidates by calling the binary with the word __complete, so a script
  // without it could not offer any.
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    const Outcome script = run_in_home({"completion", shell});
    EXPECT_EQ(script.status, 0) << shell;
    EXPECT_NE(script.out.find("__complete"), std::string::npos) << shell;
  }
  // The candidate-request command answers but never shows itself.
  const Outcome request = run_in_home({"__complete", "ins"});
  // A tab separates the candidate from its description, and "ins" leaves install as the one match.
  EXPECT_EQ(request.out, "install\tinstalls the database config files for postfix and creates the database\n");
  EXPECT_EQ(run_in_home({"--help"}).out.find("__complete"), std::string::npos);
  // One letter short of the hidden command, which would be the natural suggestion. The error
  // quotes "__complet" itself, so the search is for the full name with a line break, the form a
  // suggestion line has.
  const Outcome near = run_in_home({"__complet"});
  EXPECT_EQ(near.err.find("__complete\n"), std::string::npos) << near.err;
}

TEST_F(Cli, CandidateRequests) {
  // The last word is the one being completed and may be empty; the words before it set the
  // context. After "--config f.yaml" the "u" still completes a command, because f.yaml is taken as
  // the flag's value. A lone "-" lists the long and short forms on lines of their own. Where
  // nothing fits, the output is empty.
  const struct {
    std::vector<std::string> words;
    // One candidate per line: the word, a tab, its description. The order counts, as the output is
    // compared whole.
    std::string out;
  } cases[] = {
      {{""}, "completion\tGenerate the autocompletion script for the specified shell\n"
             "help\tHelp about any command\n"
             "install\tinstalls the database config files for postfix and creates the database\n"
             "ui\tserves the management ui over http\n"},
      {{"ui", "--a"}, "--addr\teither tcp: or unix: e.g. tcp:localhost:3030 unix:/tmp/listen.sock\n"},
      {{"install", "--setup:p"}, "--setup:postfix\t--setup:postfix=true|false\n"},
      {{"--config", "f.yaml", "u"}, "ui\tserves the management ui over http\n"},
      {{"-"}, "--config\tconfig file (default is $HOME/.corvale.yaml)\n--help\thelp for corvale\n"
              "-h\thelp for corvale\n--toggle\tHelp message for toggle\n-t\tHelp message for toggle\n"},
      {{"completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n"},
      {{"ui", "--addr", ""}, ""},   // a flag's value: nothing of ours
      {{"install", "x", ""}, ""},   // after a positional word
      {{"bogus", ""}, ""},
  };
  for (const auto& c : cases) {
    // The rows leave out the request command itself, so {"ui", "--a"} runs as "corvale __complete
    // ui --a".
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = run_in_home(args);
    // The rows have no name, so a failure is labelled with the words themselves.
    EXPECT_EQ(o.out, c.out) << ::testing::PrintToString(c.words);
    // Having nothing to offer is not an error: the row with "bogus" expects status 0 as well.
    EXPECT_EQ(o.status, 0);
  }
}

TEST(Config, HomeMissing) {
  // nullopt means there is no HOME variable at all, while "" further down means one that is set
  // but empty; both must give the same error.
  const Outcome o = run({.args = {"install"}, .env = {{"HOME", std::nullopt}}});
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: $HOME is not defined\n");
  EXPECT_EQ(o.status, 1);
  const Outcome empty = run({.args = {"install"}, .env = {{"HOME", ""}}});
  EXPECT_EQ(empty.err, "Error: $HOME is not defined\n");
  EXPECT_EQ(empty.status, 1);
  // Help needs no configuration, and an explicit file needs no home.
  EXPECT_EQ(run({.args = {"install", "--help"}, .env = {{"HOME", std::nullopt}}}).out, kInstallHelp);
  // The named file does not exist, which is no error: no notice appears, and the connection comes
  // from DSN. Without --config the missing home would stop this run as above.
  const Outcome explicit_path =
      run({.args = {"install", "--config", "/nonexistent/corvale.yaml"},
           .env = {{"HOME", std::nullopt}, {"DSN", fresh_database(unique_name("corvale_cli_home"))}}});
  EXPECT_EQ(explicit_path.err, "");
  EXPECT_EQ(explicit_path.status, 0);
}

// Which file the configuration notice names, for files laid out in a home and a working
// directory.
TEST(Config, WhichFileIsRead) {
  // One database serves the whole table. DSN overrides the files' settings, so values such as
  // "dsn: a" only need to parse and are not connected to.
  const std::string dsn = fresh_database(unique_name("corvale_cli_config"));
  // One arrangement of files, the command line to run on it, and the file the notice must name.
  struct Layout {
    std::string name;
    // A name ending in "/" is a directory, the content "<fifo>" makes a FIFO and a content
    // "-> target" a symbolic link to target.
    std::vector<std::pair<std::string, std::string>> home_files;
    // Laid out in the directory the program is started in, against which a relative --config path
    // is resolved.
    std::vector<std::pair<std::string, std::string>> cwd_files;
    std::vector<std::string> args;
    std::string notice;  // "HOME/..." or "" for none
  };
  // A file that cannot be used gives no notice and no error. The rows fix parts of the search
  // order: json before yaml, env before ini. A directory is passed over, but a FIFO or a file that
  // fails to parse ends the search. FIFOs and /dev/zero are there because simply reading them
  // would block or never end. The large file has 16777217 bytes, one more than 16 MiB; being
  // nothing but "#" it is a plain YAML comment, so its size is what rules it out.
  const Layout layouts[] = {
      {"explicit file missing, home file present", {{".corvale.yaml", "dsn: a\n"}}, {},
       {"install", "--config", "/etc/corvale-missing.yaml"}, ""},
      {"upper-case extension", {}, {{"settings.YAML", "dsn: a\n"}}, {"install", "--config", "settings.YAML"}, ""},
      {"no extension", {}, {{"settings", "dsn: a\n"}}, {"install", "--config", "settings"}, ""},
      {"unknown extension", {}, {{"settings.conf", "dsn: a\n"}}, {"install", "--config", "settings.conf"}, ""},
      {"json by extension", {}, {{"conf.json", "{\"dsn\": \"a\"}"}}, {"install", "--config", "./conf.json"},
       "./conf.json"},
      {"json not parsing", {}, {{"conf.json", "{\"dsn\": "}}, {"install", "--config", "conf.json"}, ""},
      {"config before the command", {}, {{"f.yaml", "dsn: a\n"}}, {"--config", "f.yaml", "install"}, "f.yaml"},
      {"config with equals", {}, {{"f.yaml", "dsn: a\n"}}, {"install", "--config=f.yaml"}, "f.yaml"},
      {"config empty: home searched", {{".corvale.yaml", "dsn: a\n"}}, {}, {"install", "--config="},
       "HOME/.corvale.yaml"},
      {"json name before yaml name", {{".corvale.json", "dsn: a\n"}, {".corvale.yaml", "dsn: b\n"}}, {},
       {"install"}, "HOME/.corvale.json"},
      {"toml name parsed as yaml fails, no fall-through",
       {{".corvale.toml", "dsn = 'x'\n"}, {".corvale.yaml", "dsn: b\n"}}, {}, {"install"}, ""},
      {"directory passed over", {{".corvale.yaml/", ""}, {".corvale.yml", "dsn: b\n"}}, {}, {"install"},
       "HOME/.corvale.yml"},
      {"bare name last", {{".corvale", "dsn: b\n"}}, {}, {"install"}, "HOME/.corvale"},
      {"ini name after env name", {{".corvale.ini", "dsn: b\n"}, {".corvale.env", "dsn: c\n"}}, {}, {"install"},
       "HOME/.corvale.env"},
      {"empty file", {{".corvale.yaml", ""}}, {}, {"install"}, "HOME/.corvale.yaml"},
      {"top level is a list", {{".corvale.yaml", "- a\n- b\n"}}, {}, {"install"}, ""},
      {"nothing found", {}, {}, {"install"}, ""},
      {"help shows no notice", {{".corvale.yaml", "dsn: a\n"}}, {}, {"--config", "x.yaml"}, ""},
      {"explicit FIFO", {}, {{"pipe.yaml", "<fifo>"}}, {"install", "--config", "pipe.yaml"}, ""},
      {"explicit link to an endless device", {}, {{"zero.yaml", "-> /dev/zero"}},
       {"install", "--config", "zero.yaml"}, ""},
      {"explicit link to a regular file", {}, {{"real", "dsn: a\n"}, {"link.yaml", "-> real"}},
       {"install", "--config", "link.yaml"}, "link.yaml"},
      {"home FIFO stops the search", {{".corvale.yaml", "<fifo>"}, {".corvale.yml", "dsn: b\n"}}, {},
       {"install"}, ""},
      {"home link to an endless device", {{".corvale.json", "-> /dev/zero"}}, {}, {"install"}, ""},
      {"home file too large", {{".corvale.yaml", std::string((16 << 20) + 1, '#')}}, {}, {"install"}, ""},
  };
  // Lays out one file, directory, FIFO or link in `dir`.
  const auto lay_out = [](const TempDir& dir, const std::string& name, const std::string& content) {
    // For a directory entry the path keeps its ending "/".
    const std::string path = dir.path() + "/" + name;
    // Tested before the content, because a directory's content is "", the same as an empty file's.
    if (name.ends_with("/")) {
      std::filesystem::create_directories(path);
    } else if (content == "<fifo>") {
      // A failed ASSERT leaves this lambda only; the loop below goes on and runs the program on
      // the incomplete layout.
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    } else if (content.starts_with("-> ")) {
      // Drops the three characters "-> ". A relative target such as "real" is resolved from the
      // link's own directory, so it means the file laid out beside it.
      std::filesystem::create_symlink(content.substr(3), path);
    } else {
      dir.write(name, content);
    }
  };
  for (const Layout& l : layouts) {
    // New directories for each layout, so a file from one row cannot be found by the search in the
    // next.
    TempDir home, cwd;
    for (const auto& [name, content] : l.home_files) lay_out(home, name, content);
    for (const auto& [name, content] : l.cwd_files) lay_out(cwd, name, content);
    // HOME and the working directory are separate, so a notice shows which of the two a file came
    // from.
    const Outcome o = run({.args = l.args, .env = {{"HOME", home.path()}, {"DSN", dsn}}, .cwd = cwd.path()});
    std::string notice = l.notice;
    // substr(4) drops "HOME" and keeps the slash: "HOME/.corvale.yml" becomes the temporary home's
    // path followed by "/.corvale.yml". Other notices, such as "./conf.json", are expected just as
    // the command line gave them.
    if (notice.starts_with("HOME/")) notice = home.path() + notice.substr(4);
    // The notice must be the whole error output, so a complaint about an unusable file would fail
    // here too.
    EXPECT_EQ(o.err, notice.empty() ? "" : "Using config file: " + notice + "\n") << l.name;
    // Holds for rows without a usable file as well, since DSN alone is enough for install.
    EXPECT_EQ(o.status, 0) << l.name;
  }
}

}  // namespace
}  // namespace corvale::testing
