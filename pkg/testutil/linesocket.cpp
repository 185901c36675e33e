/*
 * Speaks a newline-framed protocol over a stream socket, which keeps no message boundaries of its
 * own. Send() adds the newline, and Next() gathers reads in buf_ until one shows up, so a line may
 * span several reads and one read may hold several lines.
 */
#include "pkg/testutil/linesocket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace testutil {

base::UniqueFd ConnectUnix(const std::string& path) {
  sockaddr_un addr{};
  // Equal length is refused too, as the terminating NUL copied below needs the last byte.
  if (path.size() >= sizeof(addr.sun_path)) {
    errno = ENAMETOOLONG;
    return {};
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.valid() && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // Closing the descriptor may change errno, so connect's error is kept across it.
    const int err = errno;
    fd.reset();
    errno = err;
  }
  return fd;
}

LineSocket::LineSocket(const std::string& path, std::chrono::milliseconds wait)
    : wait_(wait), fd_(ConnectUnix(path)) {}

LineSocket::LineSocket(int fd, std::chrono::milliseconds wait) : wait_(wait), fd_(fd) {}

void LineSocket::Send(std::string_view line) {
  std::string buf(line);
  buf.push_back('\n');
  std::string_view rest = buf;
  while (!rest.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ADD_FAILURE() << "write to the socket failed: " << std::strerror(errno);
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::optional<std::string> LineSocket::Next() {
  // One deadline covers all rounds, so a trickle of bytes can't extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  for (;;) {
    if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    // Rounded up: 0.4 ms left polls for 1 ms, where truncation to 0 would give up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char tmp[4096];
    const ssize_t n = ::read(fd_.get(), tmp, sizeof(tmp));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(tmp, static_cast<size_t>(n));
  }
}

}  // namespace testutil
