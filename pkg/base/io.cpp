/*
 * Turns descriptor calls into streams and results: interrupted calls are repeated, a read of
 * nothing becomes the end-of-input error, and an errno becomes text behind the name of the
 * operation. The descriptor writes share one loop that yields a bare errno, and only the wrappers
 * above it format a message. ReadAll and ReadFull work on any Reader and tell a normal end from a
 * failure by testing for ErrEOF().
 */
#include "pkg/base/io.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

namespace base {

const Error& ErrEOF() {
  // Built on the first call, so code that runs during static initialisation can use it whatever
  // the order of the source files.
  static const Error err("EOF");
  return err;
}

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

std::string ErrnoText(int errnum) {
  // Null for a number the C library does not know, which then reads as "errno" and the number.
  const char* desc = strerrordesc_np(errnum);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", errnum);
  // The system's texts are lower-case ("no such file or directory"); keep
  // acronyms such as "I/O" as they are.
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

Error ErrnoError(std::string_view op, int errnum) {
  return Errorf("{}: {}", op, ErrnoText(errnum));
}

// Asks about the open descriptor, not the path, so the answer holds for the file that will be
// written even if the name has since been given to another. The type is tested first, so a
// directory is reported as such whatever its link count. A file already unlinked has 0 links and
// is refused too.
Result<> CheckOwnSharedFile(int fd, std::string_view path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return ErrnoError(fmt::format("stat {}", path), errno);
  if (!S_ISREG(st.st_mode)) return Errorf("open {}: not a regular file", path);
  if (st.st_uid != ::geteuid()) return Errorf("open {}: owned by another user", path);
  if (st.st_nlink != 1) return Errorf("open {}: has {} links", path, st.st_nlink);
  return Ok();
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // other is emptied before the held descriptor is closed, so two objects never own the same
  // number.
  if (this != &other) reset(other.release());
  return *this;
}

// Gives up ownership without closing: from here on the caller must close the descriptor.
int UniqueFd::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

void UniqueFd::reset(int fd) {
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<size_t> FdReader::Read(char* buf, size_t n) {
  // Must come before the system call: read(2) returns 0 for an empty request, which the loop would
  // take for the end of input.
  if (n == 0) return size_t{0};
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got > 0) return static_cast<size_t>(got);
    if (got == 0) return ErrEOF();
    if (errno == EINTR) continue;
    return ErrnoError(fmt::format("read fd {}", fd_), errno);
  }
}

int WriteAllFd(int fd, const char* data, size_t n) {
  return WriteAllLoop(n, [&](size_t done) { return ::write(fd, data + done, n - done); });
}

int PWriteAllFd(int fd, const char* data, size_t n, int64_t offset) {
  return WriteAllLoop(n, [&](size_t done) {
    // pwrite leaves the file offset alone, so each round computes its own position: with offset 4
    // and 2 bytes done, the next call writes at 6.
    return ::pwrite(fd, data + done, n - done, static_cast<off_t>(offset + static_cast<int64_t>(done)));
  });
}

Result<> WriteAll(int fd, std::string_view data, std::string_view op) {
  if (int err = WriteAllFd(fd, data.data(), data.size()); err != 0) return ErrnoError(op, err);
  return {};
}

Result<> PWriteAll(int fd, std::string_view data, int64_t offset, std::string_view op) {
  if (int err = PWriteAllFd(fd, data.data(), data.size(), offset); err != 0) return ErrnoError(op, err);
  return {};
}

Result<size_t> FdWriter::Write(std::string_view data) {
  // The text of the error is formatted only on failure: this is every stream's write.
  if (int err = WriteAllFd(fd_, data.data(), data.size()); err != 0) {
    return ErrnoError(fmt::format("write fd {}", fd_), err);
  }
  return data.size();
}

Result<size_t> StringReader::Read(char* buf, size_t n) {
  // Tested before the end of the data, so that an empty request succeeds even when nothing is
  // left.
  if (n == 0) return size_t{0};
  if (pos_ >= data_.size()) return ErrEOF();
  const size_t k = std::min(n, data_.size() - pos_);
  std::copy_n(data_.data() + pos_, k, buf);
  pos_ += k;
  return k;
}

Result<std::string> ReadAll(Reader& r, size_t maxBytes) {
  std::string out;
  constexpr size_t kChunk = 32 * 1024;
  for (;;) {
    // out.size() is at most maxBytes whenever the loop comes round, because a longer result has
    // returned below; the subtraction therefore cannot wrap.
    const size_t old = out.size();
    // One byte more than allowed tells an input of exactly maxBytes from a longer one.
    const size_t room = maxBytes - old;
    // The extra byte is added only when room is below kChunk, so room + 1 cannot overflow even
    // when maxBytes is the largest size_t.
    const size_t want = room >= kChunk ? kChunk : room + 1;
    out.resize(old + want);
    auto got = r.Read(out.data() + old, want);
    if (!got) {
      out.resize(old);
      if (got.error().Is(ErrEOF())) return out;
      return got.error();
    }
    out.resize(old + *got);
    if (out.size() > maxBytes) return Errorf("input exceeds {} bytes", maxBytes);
  }
}

// With n == 0 it succeeds without touching r. The loop counts on the Reader contract of at least
// one byte per successful read; a Reader that kept returning 0 would keep it here for ever.
Result<> ReadFull(Reader& r, char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    auto got = r.Read(buf + done, n - done);
    if (!got) {
      if (got.error().Is(ErrEOF())) return done == 0 ? ErrEOF() : ErrUnexpectedEOF();
      return got.error();
    }
    done += *got;
  }
  return Ok();
}

}  // namespace base
