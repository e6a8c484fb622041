/*
 * Turns the system clock into a step number and has the oathtool program compute the code of a
 * given step, so a test can also ask for steps before or after now.
 */
#include "tests/totp_codes.hpp"

#include <chrono>
#include <stdexcept>

#include "tests/process.hpp"

namespace corvale::testing {

std::int64_t TotpStepNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() /
         30;
}

std::string OathtoolCode(const std::string& secret, std::int64_t step) {
  // oathtool is given the first second of the step: step 2 becomes "@60".
  const Outcome o = run({.args = {"--totp", "-b", "-N", "@" + std::to_string(step * 30), secret},
                         .program = "/usr/bin/oathtool"});
  std::string code = o.out;
  while (!code.empty() && code.back() == '\n') code.pop_back();
  if (o.status != 0 || code.size() != 6) throw std::runtime_error("oathtool: " + o.out + o.err);
  return code;
}

}  // namespace corvale::testing
