#include "ui/manage/ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

namespace corvale::ui::manage::detail {

void ReportRetry(const Failure& f, int attempt, int attempts) {
  const std::string line =
      attempt < attempts
          ? fmt::format("ui: a change met another one and runs again (attempt {} of {}): {}\n",
                        attempt + 1, attempts, f.cause)
          : fmt::format("ui: a change gave up after {} attempts: {}\n", attempts, f.cause);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void WaitBeforeAttempt(int attempt) {
  // Spread apart, so that two changes that met do not meet again at once, and further apart at
  // each attempt, so that many changes of one domain through several cluster nodes (which all
  // write its counts row) thin out: up to 10 ms before the second attempt, then twice as long
  // each time, at most 400 ms (about a second in all).
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> ms(0, std::min(400, 10 << std::min(attempt - 2, 6)));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

}  // namespace corvale::ui::manage::detail
