/*
 * Shuts the socket down once; exchange lets one concurrent caller through.
 */
#include "pkg/kuvutil/socketconn.h"

#include <sys/socket.h>

namespace kuvutil {

void SocketConn::Close() {
  if (closed_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
}

}  // namespace kuvutil
