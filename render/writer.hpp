// ResponseWriter: what the renderer needs of the response it writes a page into: reading and
// setting header fields, and writing the body. The HTTP layer provides one per response.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"

namespace corvale::render {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The value of the header field `name` (names compare without regard to case); empty when
  // the field is not set.
  virtual std::string Header(std::string_view name) const = 0;
  // Sets the header field `name` to the single value `value`, replacing any value it had.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // Writes `bytes` to the body; returns the error of the write (for instance when the client
  // has gone), with its system error code kept reachable.
  virtual std::expected<void, base::Error> Write(std::string_view bytes) = 0;
};

}  // namespace corvale::render
