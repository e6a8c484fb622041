// Mode: the process-wide switch between debug and release behaviour of the HTTP layer. In debug
// mode the layer writes its diagnostic lines (tagged "[HTTP-debug]") to standard output and the
// recovery log carries the request dump; in release mode it writes no diagnostics. Set it
// before the engine is built; it is only read afterwards.
#pragma once

#include <string>
#include <string_view>

namespace corvale::http {

enum class Mode { kDebug, kRelease };

// Sets the mode. The initial mode is debug.
void SetMode(Mode mode);
Mode GetMode();
bool IsDebugging();

// In debug mode: writes "[HTTP-debug] ", `text` and a line feed (unless `text` ends with one) to
// standard output in one write. In release mode: nothing.
void DebugPrint(std::string_view text);
// In debug mode: writes "[HTTP-debug] [ERROR] ", `text` and a line feed to standard error.
void DebugPrintError(std::string_view text);

namespace detail {
// Writes all of `text` to the file descriptor, in one system call unless the system takes less;
// failures are ignored (a log has nowhere to report them).
void WriteAll(int fd, std::string_view text);

}  // namespace detail

}  // namespace corvale::http
