// kuv: the command-line companion of the Vorn terminal. One executable for
// every role; the first command word selects it.

#include <malloc.h>

#include "cmd/kuv/cmd/kuvcmd-root.h"
#include "pkg/rt/process.h"
#include "pkg/vornbase/vornbase.h"

#ifndef KUV_VERSION
#define KUV_VERSION "0.0.0"
#endif
#ifndef KUV_BUILD_TIME
#define KUV_BUILD_TIME "0"
#endif

int main(int argc, char** argv) {
  vornbase::VornVersion = KUV_VERSION;
  vornbase::BuildTime = KUV_BUILD_TIME;
  rt::IgnoreSigpipe();
  // Streams move 64 KiB messages one after another; without a high trim
  // threshold glibc would hand the top of the heap back to the kernel after
  // nearly every one and take it again for the next.
  mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
  mallopt(M_TOP_PAD, 1024 * 1024);
  cmd::Execute(argc, argv);
}
