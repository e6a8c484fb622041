// Feeds arbitrary command lines (words separated by NUL bytes) through command lookup, flag
// parsing, help, suggestions and candidate requests of a tree shaped like corvale's.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "lib/cli/command.hpp"
#include "lib/cli/completion.hpp"

using corvale::cli::Command;

namespace {

std::expected<void, corvale::base::Error> ok(Command&, std::span<const std::string>) { return {}; }

}  // namespace

// Splits the input at NUL bytes and runs the words on a tree built anew for each input, so no
// parsed flag value carries over to the next one and a finding can be replayed from its input
// alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Starting with one empty word means empty input still yields a word. The bytes "ui", NUL,
  // "--debug" give two words, and a trailing NUL adds an empty last one.
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  // Flags write through pointers to these variables, so they are declared before root and outlive
  // it.
  std::string config, addr;
  bool toggle = false, debug = false, postfix = true;
  Command root("corvale", "short", "long");
  root.persistent_flags().add_string("config", 0, "", "config file", &config);
  root.local_flags().add_bool("toggle", 't', false, "toggle", &toggle);
  auto& install = root.add_command(std::make_unique<Command>("install", "installs", "", ok));
  install.local_flags().add_bool("setup:postfix", 0, true, "postfix", &postfix);
  auto& ui = root.add_command(std::make_unique<Command>("ui", "serves", "", ok));
  ui.local_flags().add_bool("debug", 0, false, "debug", &debug);
  ui.local_flags().add_string("addr", 0, "tcp:localhost:8080", "address", &addr);

  std::ostringstream out, err;
  (void)corvale::cli::execute(root, words, {out, err});
  (void)corvale::cli::complete(root, words);
  return 0;
}
