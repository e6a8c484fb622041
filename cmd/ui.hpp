// The ui command: serves the web management UI.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "cmd/root.hpp"

namespace corvale::cmd {

// The ui action. Its words are ignored.
std::expected<void, base::Error> ui(cli::Command& cmd, std::span<const std::string> args);

}  // namespace corvale::cmd
