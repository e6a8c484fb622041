// What the benchmarks that load `corvale ui` measure with: the environment they are given,
// times in microseconds, medians and percentiles, and the memory of the server's process as
// /proc tells it. Header-only: shared by the bench programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvale::bench {

using Clock = std::chrono::steady_clock;

// The variable's value; throws when it is not set.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string(name) + " is not set");
  return v;
}

inline std::string EnvOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v == nullptr ? fallback : v;
}

inline double Micros(Clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The value below which `p` (0 to 1) of the values lie (nearest rank); 0 for none.
inline double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size())));
  return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

inline double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"; PID "self" for this process); 0 when
// the process is gone.
inline long StatusKiB(const std::string& pid, const std::string& field) {
  std::ifstream status("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return 0;
}

inline long RssKiB(const std::string& pid) { return StatusKiB(pid, "VmRSS"); }

// Sets the process's peak resident memory (VmHWM) back to what it holds now, so that the next
// reading of VmHWM is the peak since this call. Throws when the kernel refuses.
inline void ResetPeak(const std::string& pid) {
  std::ofstream clear("/proc/" + pid + "/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) throw std::runtime_error("cannot reset the peak memory of process " + pid);
}

}  // namespace corvale::bench
