/*
 * Fills memory with random bytes from getrandom, falling back to /dev/urandom where the call does
 * not exist. The other public functions all draw through RandomFill and pass its error on.
 */
#include "pkg/base/rand.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace base {

namespace {

// For kernels without getrandom(2).
Result<> FillFromDevice(unsigned char* p, size_t n) {
  int fd;
  do {
    fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errorf("opening /dev/urandom: {}", strerror(errno));
  while (n > 0) {
    ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read of 0 bytes sets no errno, so it is reported as EIO. The code is saved before close,
      // which may change errno.
      int err = got < 0 ? errno : EIO;
      ::close(fd);
      return Errorf("reading /dev/urandom: {}", strerror(err));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  ::close(fd);
  return Ok();
}

}  // namespace

Result<> RandomFill(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // p and n have moved past what is already filled, so the device supplies only the remainder.
      if (errno == ENOSYS) return FillFromDevice(p, n);
      return Errorf("getrandom: {}", strerror(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Ok();
}

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (auto r = RandomFill(out.data(), n); !r) return r.error();
  return out;
}

Result<uint64_t> RandomUint64() {
  uint64_t v = 0;
  if (auto r = RandomFill(&v, sizeof v); !r) return r.error();
  return v;
}

Result<uint64_t> RandomBelow(uint64_t bound) {
  if (bound == 0) Panic("RandomBelow: bound must be positive");
  // Rejection sampling: values in the last partial block would bias the result.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    auto v = RandomUint64();
    if (!v) return v.error();
    // For bound 6, UINT64_MAX % 6 is 3, so limit is UINT64_MAX - 3, a multiple of 6; the top four
    // values are drawn again.
    if (*v < limit) return *v % bound;
  }
}

}  // namespace base
