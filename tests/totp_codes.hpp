// One-time codes for the tests of second factors, computed by oathtool (a separate
// implementation of the algorithm, not corvale's), and the step of now.
#pragma once

#include <cstdint>
#include <string>

namespace corvale::testing {

// The 30-second step that now lies in.
std::int64_t TotpStepNow();

// The six-digit code of `step` for the base32 `secret`, as oathtool computes it. Throws when
// oathtool does not answer with one.
std::string OathtoolCode(const std::string& secret, std::int64_t step);

}  // namespace corvale::testing
