/*
 * Checks command lookup, execution, help layout and suggestions against one small tree. Tree holds
 * the flag targets and records what ran, and its exec() runs a list of words with output and
 * errors caught in strings. The lookup test calls find() directly, without execute(), so its tree
 * lacks the built-in commands. A tree is built anew for each run, because flag values and attached
 * commands stay in it.
 */
#include "lib/cli/command.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "lib/cli/usage.hpp"

namespace corvale::cli {
namespace {

// A small tree: app (persistent --cfg, local -q) with "serve" (--port string, --dry bool) and
// "configuration-tool" (a long name), "hidden" and "idle" (no action, no subcommands).
struct Tree {
  // The flags of the tree write through pointers to these members. They are declared before root,
  // so they are created earlier and destroyed later than the commands that point to them.
  std::string cfg, port;
  bool quiet = false, dry = false;
  std::vector<std::string> ran;  // "serve:arg1,arg2"
  std::vector<std::string> hooks;
  // The blanks and empty lines at the end are there for the help test, which expects them trimmed.
  Command root{"app", "the app", "Long text.\nSecond line.   \n\n"};
  Tree() {
    root.persistent_flags().add_string("cfg", 0, "", "config path", &cfg);
    root.local_flags().add_bool("quiet", 'q', false, "less output", &quiet);
    root.add_pre_action_hook([this] { hooks.push_back("hook"); });
    auto& serve = root.add_command(std::make_unique<Command>(
        "serve", "serves things", "", [this](Command& c, std::span<const std::string> args) -> std::expected<void, base::Error> {
          std::string line(c.name());
          line += ":";
          for (const auto& a : args) line += a + ",";
          ran.push_back(line);
          if (!args.empty() && args[0] == "fail") return std::unexpected(base::Error("it failed"));
          return {};
        }));
    serve.local_flags().add_string("port", 'p', "80", "port to use", &port);
    serve.local_flags().add_bool("dry", 0, false, "do nothing", &dry);
    root.add_command(std::make_unique<Command>("configuration-tool", "configures", "",
                                               [](Command&, std::span<const std::string>) -> std::expected<void, base::Error> { return {}; }));
    auto& hidden = root.add_command(std::make_unique<Command>("hidden", "secret", "",
                                                              [](Command&, std::span<const std::string>) -> std::expected<void, base::Error> { return {}; }));
    hidden.hidden = true;
    root.add_command(std::make_unique<Command>("idle", "does nothing"));
  }
  struct Result {
    bool ok;
    std::string out, err;
  };
  Result exec(std::vector<std::string> words) {
    std::ostringstream out, err;
    // The attached help and completion commands keep references to these two local streams, so a
    // Tree goes through exec() once.
    auto r = execute(root, words, {out, err});
    return {r.has_value(), out.str(), err.str()};
  }
};

// Flags are not parsed here, so they stay in `rest` in their places; just the command name is cut
// out, and in the last row only the first "serve" goes.
TEST(Find, LooksPastFlagsAndTheirValues) {
  const struct {
    std::vector<std::string> words;
    std::string command;
    std::vector<std::string> rest;
  } cases[] = {
      {{"serve", "x"}, "serve", {"x"}},
      {{"--cfg", "f", "serve"}, "serve", {"--cfg", "f"}},
      {{"-q", "serve", "-p", "8"}, "serve", {"-q", "-p", "8"}},
      {{"--cfg", "serve"}, "app", {"--cfg", "serve"}},       // "serve" is the value of --cfg
      {{"--cfg=f", "serve"}, "serve", {"--cfg=f"}},
      {{"--", "serve"}, "app", {"--", "serve"}},
      {{"--unknown", "v", "serve"}, "serve", {"--unknown", "v"}},  // an unknown flag takes a value
      {{"serve", "serve"}, "serve", {"serve"}},
  };
  for (const auto& c : cases) {
    Tree t;
    auto f = find(t.root, c.words);
    ASSERT_TRUE(f) << ::testing::PrintToString(c.words) << f.error().message();
    EXPECT_EQ(f->command->name(), c.command) << ::testing::PrintToString(c.words);
    EXPECT_EQ(f->words, c.rest) << ::testing::PrintToString(c.words);
  }
}

TEST(Execute, OrderParseHelpHooksAction) {
  Tree t;
  auto r = t.exec({"serve", "--port=1", "a", "--dry", "b"});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(t.port, "1");
  EXPECT_TRUE(t.dry);
  EXPECT_EQ(t.hooks, std::vector<std::string>{"hook"});
  // The flags stand between the positional words, and "--dry" takes no value, so "b" stays
  // positional.
  EXPECT_EQ(t.ran, std::vector<std::string>{"serve:a,b,"});

  Tree h;  // help instead of the action: no hooks
  EXPECT_TRUE(h.exec({"serve", "-h"}).ok);
  EXPECT_TRUE(h.ran.empty());
  EXPECT_TRUE(h.hooks.empty());

  Tree i;  // a command without an action shows its help and runs no hook
  auto idle = i.exec({"idle"});
  // idle has no long text, so its short text stands in, with no usage section after it.
  EXPECT_EQ(idle.out, "does nothing\n\n");
  EXPECT_TRUE(i.hooks.empty());

  Tree f;
  auto failed = f.exec({"serve", "fail"});
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.err, "Error: it failed\n" + usage_text(*f.root.find_child("serve")) + "\n");
}

TEST(Usage, SectionsPaddingAndHiddenCommands) {
  Tree t;
  // Run for its side effects: it attaches help and completion and gives the root its help flag,
  // all of which the text below lists. The command column is as wide as the 18 characters of
  // "configuration-tool".
  t.exec({"--help"});
  EXPECT_EQ(help_text(t.root),
            "Long text.\nSecond line.\n\n"
            "Usage:\n  app [command]\n\n"
            "Available Commands:\n"
            "  completion         Generate the autocompletion script for the specified shell\n"
            "  configuration-tool configures\n"
            "  help               Help about any command\n"
            "  serve              serves things\n\n"
            "Flags:\n"
            "      --cfg string   config path\n"
            "  -h, --help         help for app\n"
            "  -q, --quiet        less output\n\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  Command& serve = *t.root.find_child("serve");
  // serve was never run, so its help flag has to be added by hand.
  serve.init_help_flag();
  EXPECT_EQ(usage_text(serve),
            "Usage:\n  app serve [flags]\n\n"
            "Flags:\n"
            "      --dry           do nothing\n"
            "  -h, --help          help for serve\n"
            "  -p, --port string   port to use (default \"80\")\n\n"
            "Global Flags:\n"
            "      --cfg string   config path\n");
}

TEST(Suggestions, DistanceOrPrefixInAttachmentOrder) {
  Tree t;
  EXPECT_EQ(suggestions_for(t.root, "srve"), std::vector<std::string>{"serve"});
  EXPECT_EQ(suggestions_for(t.root, "SERV"), std::vector<std::string>{"serve"});
  EXPECT_EQ(suggestions_for(t.root, "conf"), std::vector<std::string>{"configuration-tool"});
  // An exact match is still refused when the command may not be shown.
  EXPECT_EQ(suggestions_for(t.root, "hidden"), std::vector<std::string>{});  // hidden
  EXPECT_EQ(suggestions_for(t.root, "idle"), std::vector<std::string>{});    // not available
  // k to s, e to i and an added g make 3.
  EXPECT_EQ(levenshtein("kitten", "sitting", false), 3u);
  EXPECT_EQ(levenshtein("", "abc", false), 3u);
  EXPECT_EQ(levenshtein("ABC", "abd", true), 1u);
}

}  // namespace
}  // namespace corvale::cli
