// Duration text: a span of time written the way the access log shows latencies ("1.5ms",
// "12.345µs", "1m5s", "0s"), with the largest unit that keeps the number at least 1.
#pragma once

#include <chrono>
#include <string>

namespace corvale::base {

// The duration as text: below 1µs in whole nanoseconds ("ns"), below 1ms in microseconds ("µs",
// with U+00B5) with up to 3 decimals, below 1s in milliseconds with up to 6 decimals, otherwise
// in seconds with up to 9 decimals after whole hours ("h") and minutes ("m") when there are any
// ("1h0m2s", "1m5s"). Trailing zeros of the decimals are dropped; zero reads "0s"; a negative
// duration gets a leading "-".
std::string duration_text(std::chrono::nanoseconds d);

}  // namespace corvale::base
