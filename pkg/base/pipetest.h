// Test support (tests only, header-only): a close-on-exec pipe whose ends
// close with it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include "pkg/base/io.h"
#include "pkg/base/result.h"

namespace base::pipetest {

struct Pipe {
  UniqueFd r, w;
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) Panic("pipe2 failed");
    r.reset(fds[0]);
    w.reset(fds[1]);
  }
};

}  // namespace base::pipetest
