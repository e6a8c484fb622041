#include "ui/manage/ops.hpp"

#include <fmt/format.h>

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
  // Spread apart, so that two changes that met do not meet again at once.
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> ms(5 * (attempt - 1), 25 * (attempt - 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(ms(random)));
}

}  // namespace corvale::ui::manage::detail
