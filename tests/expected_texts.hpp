// Texts of the corvale binary that several end-to-end tests compare against.
#pragma once

#include <string>

namespace corvale::testing {

inline const std::string kInstallUsage = R"(Usage:
  corvale install [flags]

Flags:
  -h, --help            help for install
      --setup:dovecot   --setup:dovecot=true|false (default true)
      --setup:postfix   --setup:postfix=true|false (default true)

Global Flags:
      --config string   config file (default is $HOME/.corvale.yaml)
)";

}  // namespace corvale::testing
