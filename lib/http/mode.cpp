/*
 * Keeps the debug or release switch in one atomic and writes tagged diagnostic lines while it
 * stands at debug. Both print functions check the mode first, build the whole line in memory and
 * pass it to detail::WriteAll, which bypasses stdio buffering.
 */
#include "lib/http/mode.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace corvale::http {
namespace {

// Relaxed order is enough, because no other data is published through this value.
std::atomic<Mode> g_mode{Mode::kDebug};

constexpr std::string_view kDebugTag = "[HTTP-debug] ";

}  // namespace

void SetMode(Mode mode) { g_mode.store(mode, std::memory_order_relaxed); }
Mode GetMode() { return g_mode.load(std::memory_order_relaxed); }
bool IsDebugging() { return GetMode() == Mode::kDebug; }

void DebugPrint(std::string_view text) {
  if (!IsDebugging()) return;
  std::string line;
  line.reserve(kDebugTag.size() + text.size() + 1);
  line.append(kDebugTag).append(text);
  // The tag comes first, so back() has a character to read even when `text` is empty.
  if (line.back() != '\n') line += '\n';
  detail::WriteAll(STDOUT_FILENO, line);
}

void DebugPrintError(std::string_view text) {
  if (!IsDebugging()) return;
  std::string line;
  line.append(kDebugTag).append("[ERROR] ").append(text);
  if (line.back() != '\n') line += '\n';
  detail::WriteAll(STDERR_FILENO, line);
}

namespace detail {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      // A signal came before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;
    }
    // write may take fewer bytes than asked; the loop goes on with the rest.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace detail
}  // namespace corvale::http
