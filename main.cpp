// corvale: keeps a mail host's database and serves its management UI.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "cmd/root.hpp"
#include "store/runtime.hpp"

namespace {

// Puts /dev/null on each of descriptors 0 to 2 that the process was started without. Otherwise
// the next descriptor opened (the listening socket, a database connection) would take that
// number, and the lines meant for standard output or standard error would go into it.
void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower descriptors are open by now, so open() hands out `fd` itself.
    const int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0) {
      corvale::cmd::exit_with_error(
          corvale::base::Error(fmt::format("open /dev/null: {}", std::strerror(errno))));
    }
    if (null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
}

// A write to a pipe or socket whose reader has gone fails with EPIPE instead of ending the
// process: a client that hangs up or an output pipe that closes must not stop the server.
void IgnoreBrokenPipes() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  FillStandardDescriptors();
  IgnoreBrokenPipes();
  corvale::store::InitRuntime();
  corvale::cmd::Execute(argc, argv);
  return 0;
}
