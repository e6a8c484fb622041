// Errors of the template engine. Each one says at which stage it arose (reading a file, lexing,
// parsing, executing) and, as far as known, in which file, at which line and column, and near
// which token, in one bracketed prefix before the cause.
#pragma once

#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace corvale::tmpl {

// The stages named in error texts.
inline constexpr const char* kStageFromFile = "fromfile";
inline constexpr const char* kStageLexer = "lexer";
inline constexpr const char* kStageParser = "parser";
inline constexpr const char* kStageExecution = "execution";

struct ErrorInfo {
  std::string stage;  // empty when unknown
  std::string file;   // empty when unknown
  int line = 0;       // 1-based; 0 when unknown (the column and token are then left out)
  int column = 0;     // 1-based, counted in characters
  std::string token;  // the token near the error; empty when there is none
  std::string cause;

  // "[Error (where: STAGE) in FILE | Line L Col C near 'TOKEN'] CAUSE", each part present only
  // when known.
  std::string Text() const;
};

// An error whose text is info.Text(); with `cause` (for instance the file system's error, which
// already is info.cause) kept reachable behind it.
base::Error MakeError(const ErrorInfo& info, std::optional<base::Error> cause = std::nullopt);

}  // namespace corvale::tmpl
