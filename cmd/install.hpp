// The install command: brings the mail database to corvale's schema.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "cmd/root.hpp"

namespace corvale::cmd {

// The install action. The words and the setup flags change nothing in what it does.
std::expected<void, base::Error> install(cli::Command& cmd, std::span<const std::string> args);

}  // namespace corvale::cmd
