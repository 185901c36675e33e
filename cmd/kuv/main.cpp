// kuv: the command-line companion of the Vorn terminal. One executable for
// every role; the first command word selects it.

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>

#include <string_view>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/rt/process.h"
#include "pkg/vornbase/vornbase.h"

#ifndef KUV_VERSION
#define KUV_VERSION "0.0.0"
#endif
#ifndef KUV_BUILD_TIME
#define KUV_BUILD_TIME "0"
#endif

namespace {

// Whether the command line runs one of the long-lived server roles. Only the
// root's persistent --block/-b flag takes a value before the command word.
bool RunsServerRole(int argc, char** argv) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-b" || arg == "--block") {
      ++i;
      continue;
    }
    if (arg.starts_with("-")) continue;
    return arg == "connserver" || arg == "jobmanager";
  }
  return false;
}

// Which of the standard descriptors were closed when the process started.
struct ClosedStandardStreams {
  bool stdinClosed = false;
  bool stdoutClosed = false;
};

// Puts the null device on each of descriptors 0, 1 and 2 that is closed.
// Otherwise the next descriptor opened (the host connection, a socket, a
// file) would take that number, and reading standard input or printing
// would use it. open gives the lowest free number, so going up in order
// fills each gap in its place. Nothing before main opens a descriptor.
// Returns which of 0 and 1 were among them: a command that reads its input
// must not take the null device for it, and output written there would be
// lost without a word.
ClosedStandardStreams OpenClosedStandardStreams() {
  ClosedStandardStreams closed;
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    if (fd == 0) closed.stdinClosed = true;
    if (fd == 1) closed.stdoutClosed = true;
    int got = ::open("/dev/null", O_RDWR);  // inherited: no O_CLOEXEC
    if (got >= 0 && got != fd) ::close(got);
  }
  return closed;
}

}  // namespace

int main(int argc, char** argv) {
  const ClosedStandardStreams closed = OpenClosedStandardStreams();
  cmd::stdinWasClosed = closed.stdinClosed;
  // The server roles write no output of their own through the client's
  // writer; for a client command a closed standard output is a failure.
  if (closed.stdoutClosed && !RunsServerRole(argc, argv)) cmd::stdoutWriter.MarkClosed();
  vornbase::VornVersion = KUV_VERSION;
  vornbase::BuildTime = KUV_BUILD_TIME;
  rt::IgnoreSigpipe();
  // Streams move 64 KiB messages one after another; without a high trim
  // threshold glibc would hand the top of the heap back to the kernel after
  // nearly every one and take it again for the next.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
  // Setting the trim threshold also freezes glibc's mmap threshold at 128 KiB,
  // and a stream's packets (up to 1 MiB of payload, about 1.4 MB as text) are
  // bigger: each would be mapped, faulted in page by page and unmapped again
  // (a TLB flush on every core the process runs on). Kept below this, they
  // reuse the heap.
  mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
  // A client runs one command and exits: the heap arena glibc would make for
  // each of its few threads costs more (mappings, page faults) than sharing
  // the main one ever could. The server roles choose for themselves: the
  // connection server keeps one arena too once it starts, the job manager
  // glibc's default of an arena per busy thread.
  if (!RunsServerRole(argc, argv)) mallopt(M_ARENA_MAX, 1);
  cmd::Execute(argc, argv);
}
