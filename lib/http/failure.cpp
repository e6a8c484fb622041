#include "lib/http/failure.hpp"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/core/demangle.hpp>
#include <boost/stacktrace/stacktrace.hpp>
#include <cstdio>
#include <fstream>
#include <map>
#include <utility>

extern char** environ;

namespace corvale::http {
namespace {

constexpr std::size_t kMaxFrames = 48;

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Compares message text rather than error numbers, in lower case because the system's wording is
// capitalised, as in "Broken pipe".
bool IsBrokenText(const std::string& text) {
  const std::string l = Lower(text);
  return l.find("broken pipe") != std::string::npos ||
         l.find("connection reset by peer") != std::string::npos;
}

// Whether addresses in the module must be made relative to where it was loaded (shared objects
// and position-independent executables) before the debug information can place them.
bool IsRelocatable(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  Elf64_Ehdr eh{};
  // A file whose header cannot be read counts as relocatable, the usual case for shared objects
  // and current executables.
  if (!in.read(reinterpret_cast<char*>(&eh), sizeof eh)) return true;
  return eh.e_type == ET_DYN;
}

struct Place {
  std::string function = "???";
  std::string file = "???";
  int line = 0;
};

// Asks addr2line for the function, file and line of each address of one module; an empty result
// when the tool cannot run.
std::vector<Place> LookUp(const std::string& module, const std::vector<std::string>& addrs) {
  int out[2];
  // Close-on-exec keeps the pipe out of other programs started meanwhile by other threads; one
  // holding the write end would delay the end of file awaited below. The copy made by adddup2
  // stays open in the child.
  if (pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // With -f the tool prints two lines for each address, the function and then file:line; the
  // parsing below relies on that pairing.
  std::vector<std::string> args{"addr2line", "-C", "-f", "-e", module};
  args.insert(args.end(), addrs.begin(), addrs.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of args, which must not change until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "addr2line", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Ends at end of file, which can come only because the parent has closed its own write end.
    // Reading precedes waitpid: a child blocked on a full pipe would never exit.
    while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  ::close(out[0]);
  if (rc != 0) return {};

  std::vector<Place> places;
  std::size_t pos = 0;
  // Text without a final newline is returned as it is and moves pos to the end, which stops the
  // loop below.
  auto next_line = [&]() -> std::string {
    const auto nl = text.find('\n', pos);
    if (nl == std::string::npos) {
      std::string rest = text.substr(pos);
      pos = text.size();
      return rest;
    }
    std::string l = text.substr(pos, nl - pos);
    pos = nl + 1;
    return l;
  };
  for (std::size_t i = 0; i < addrs.size() && pos < text.size(); ++i) {
    Place p;
    p.function = next_line();
    std::string where = next_line();
    // Cuts "/src/a.cpp:12 (discriminator 3)" down to "/src/a.cpp:12".
    if (const auto disc = where.find(" (discriminator"); disc != std::string::npos) {
      where.resize(disc);
    }
    const auto colon = where.rfind(':');
    if (colon != std::string::npos && where.substr(0, colon) != "??") {
      p.file = where.substr(0, colon);
      p.line = std::atoi(where.c_str() + colon + 1);
    }
    places.push_back(std::move(p));
  }
  return places;
}

std::string SourceLine(const std::string& file, int line) {
  if (line <= 0) return "???";
  std::ifstream in(file);
  if (!in) return "???";
  std::string text;
  for (int i = 0; i < line; ++i) {
    if (!std::getline(in, text)) return "???";
  }
  const auto first = text.find_first_not_of(" \t");
  return first == std::string::npos ? std::string() : text.substr(first);
}

}  // namespace

// The 2 stands for this constructor and Raise, so the trace starts at the caller of Raise,
// provided neither call was inlined.
RequestError::RequestError(base::Error error)
    : error_(std::move(error)), frames_(detail::CaptureStack(2)) {}

void Raise(base::Error error) { throw RequestError(std::move(error)); }

bool IsBrokenConnection(const std::exception& e) {
  if (const auto* se = dynamic_cast<const std::system_error*>(&e)) {
    return IsBrokenText(se->code().message());
  }
  if (const auto* re = dynamic_cast<const RequestError*>(&e))
    return IsBrokenConnection(re->error());
  return false;
}

bool IsBrokenConnection(const base::Error& error) {
  const std::error_code code = error.code();
  return code && IsBrokenText(code.message());
}

namespace detail {

std::vector<const void*> CaptureStack(std::size_t skip) {
  // One more frame is skipped for CaptureStack itself.
  const boost::stacktrace::stacktrace st(skip + 1, kMaxFrames);
  std::vector<const void*> frames;
  frames.reserve(st.size());
  for (const auto& f : st) frames.push_back(f.address());
  return frames;
}

std::string FormatStack(const std::vector<const void*>& frames) {
  std::vector<Place> places(frames.size());
  // One look-up per module: the addresses of each module go to one addr2line run.
  std::map<std::string, std::vector<std::pair<std::size_t, std::string>>> by_module;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr) continue;
    std::string module = info.dli_fname;
    if (module.empty() || module.find('/') == std::string::npos) module = "/proc/self/exe";
    // A return address points after the call; the call itself is one byte before.
    auto addr = reinterpret_cast<std::uintptr_t>(frames[i]) - 1;
    // For example, 0x7f0000001235 in a module loaded at 0x7f0000000000 becomes 0x1234, while a
    // fixed-address executable keeps its absolute address.
    if (IsRelocatable(module)) addr -= reinterpret_cast<std::uintptr_t>(info.dli_fbase);
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(addr));
    // The frame's index travels with its address, so results grouped by module find their way back
    // to stack order.
    by_module[module].emplace_back(i, hex);
    if (info.dli_sname != nullptr) {
      places[i].function = boost::core::demangle(info.dli_sname);
    }
  }
  for (const auto& [module, entries] : by_module) {
    std::vector<std::string> addrs;
    for (const auto& e : entries) addrs.push_back(e.second);
    const auto found = LookUp(module, addrs);
    // LookUp may return fewer places than addresses, or none; the remaining frames keep what they
    // have.
    for (std::size_t k = 0; k < found.size() && k < entries.size(); ++k) {
      Place& p = places[entries[k].first];
      if (found[k].function != "??") p.function = found[k].function;
      p.file = found[k].file;
      p.line = found[k].line;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const Place& p = places[i];
    char addr[32];
    // Prints the address as captured, without the adjustments made for the look-up.
    std::snprintf(addr, sizeof addr, "0x%lx", reinterpret_cast<unsigned long>(frames[i]));
    out += p.file;
    if (p.line > 0) out += ":" + std::to_string(p.line);
    out += " (";
    out += addr;
    out += ")\n\t";
    out += p.function;
    out += ": ";
    out += SourceLine(p.file, p.line);
    out += '\n';
  }
  return out;
}

}  // namespace detail
}  // namespace corvale::http
