/*
 * Sets the process's SIGPIPE disposition to ignored, discarding the previous one.
 */
#include "pkg/rt/process.h"

#include <signal.h>

namespace rt {

void IgnoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

}  // namespace rt
