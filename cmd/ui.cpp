#include "cmd/ui.hpp"

#include <memory>

namespace corvale::cmd {

bool uiDebug = false;
std::string uiAddr = "tcp:localhost:8080";

std::expected<void, base::Error> ui(cli::Command&, std::span<const std::string>) { return {}; }

void register_ui(cli::Command& root) {
  auto& cmd = root.add_command(
      std::make_unique<cli::Command>("ui", "serves the management ui over http", "", ui));
  cmd.local_flags().add_bool("debug", 0, false, "enable dev mode", &uiDebug);
  cmd.local_flags().add_string("addr", 0, "tcp:localhost:8080",
                               "either tcp: or unix: e.g. tcp:localhost:3030 unix:/tmp/listen.sock",
                               &uiAddr);
}

}  // namespace corvale::cmd
