// One connected stream socket shared by the tasks that pump it: the socket
// clients of rpcsetup.h and every connection of the job manager's loop.
#pragma once

#include <atomic>

#include "pkg/base/io.h"

namespace kuvutil {

// Close() shuts both directions down (once), which wakes a blocked read or
// write and makes later ones fail; the descriptor itself is released when the
// last holder lets go, so no task ever touches a reused descriptor number.
// Thread-safe.
class SocketConn {
 public:
  explicit SocketConn(base::UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  void Close();
  bool IsClosed() const { return closed_.load(); }

 private:
  base::UniqueFd fd_;
  std::atomic<bool> closed_{false};
};

}  // namespace kuvutil
