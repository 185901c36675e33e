// Byte-stream seams used throughout the system, and their file-descriptor and
// in-memory forms.
//
// Reader::Read reads at most n bytes into buf and returns how many it read,
// at least 1 when n > 0; the end of input is the error ErrEOF() (test with
// err.Is(base::ErrEOF())), returned with no bytes. Any other error means the
// stream failed.
// Writer::Write writes all of data or fails: an error means an unknown prefix
// of data may have been written.
// Closer::Close releases the stream; closing twice is harmless.
//
// Thread safety: a stream belongs to one reader and one writer thread at a
// time unless its type says otherwise.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace base {

// The end of input: "EOF".
const Error& ErrEOF();
// Input ended inside a unit that needed more bytes: "unexpected EOF".
const Error& ErrUnexpectedEOF();

class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Result<size_t> Write(std::string_view data) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  virtual Result<> Close() = 0;
};

// The lower-case text of an errno value ("no such file or directory").
std::string ErrnoText(int errnum);
// "<op>: <errno text>", e.g. ErrnoError("open /x", ENOENT).
Error ErrnoError(std::string_view op, int errnum);

// Whether the file open on fd (opened at path, which the errors name) is one
// this process may write at a path every user shares, such as /tmp: a
// regular file, owned by this user (the effective uid), with one link, so
// it is no file of another user's and no second name of one of ours that
// another user linked there. Errors: "open <path>: not a regular file",
// "open <path>: owned by another user", "open <path>: has <n> links", or the
// stat error.
Result<> CheckOwnSharedFile(int fd, std::string_view path);

// --- Writing a whole buffer to a descriptor ------------------------------------
//
// WriteAllFd writes all n bytes of data to fd, retrying partial writes and
// writes interrupted by a signal. It returns 0 once every byte is written, or
// the errno of the write that failed, with an unknown prefix written. A write
// that takes no byte of a non-empty rest fails with EIO: the descriptor will
// not make progress, and retrying would spin. Async-signal-safe (no
// allocation, no lock), so the panic handler and the logger use it.
// PWriteAllFd writes at offset instead, leaving the file offset alone.
int WriteAllFd(int fd, const char* data, size_t n);
int PWriteAllFd(int fd, const char* data, size_t n, int64_t offset);

// The same for everyone who can allocate: the error is ErrnoError(op, errno).
Result<> WriteAll(int fd, std::string_view data, std::string_view op);
Result<> PWriteAll(int fd, std::string_view data, int64_t offset, std::string_view op);

// The loop behind WriteAllFd and PWriteAllFd, with the system call as a seam:
// writeSome(done) writes from byte `done` of the n and returns what write(2)
// would (errno set when it returns -1).
template <typename WriteSome>
int WriteAllLoop(size_t n, WriteSome&& writeSome) {
  size_t done = 0;
  while (done < n) {
    const ssize_t put = writeSome(done);
    if (put < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return err;
    }
    if (put == 0) return EIO;
    done += static_cast<size_t>(put);
  }
  return 0;
}

// An owned file descriptor, closed on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release();
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Reads a descriptor it does not own; retries interrupted reads.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<size_t> Read(char* buf, size_t n) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Writes to a descriptor it does not own, looping over partial and
// interrupted writes. A closed peer gives an error ("broken pipe"), never a
// signal.
class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  Result<size_t> Write(std::string_view data) override;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a copy of a text, then ErrEOF().
class StringReader : public Reader {
 public:
  explicit StringReader(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(char* buf, size_t n) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Collects what is written.
class StringWriter : public Writer {
 public:
  Result<size_t> Write(std::string_view data) override {
    data_.append(data);
    return data.size();
  }
  const std::string& str() const { return data_; }
  std::string take() { return std::move(data_); }

 private:
  std::string data_;
};

// Reads until the end of input. More than maxBytes bytes fail with
// "input exceeds %d bytes" (the bytes read are dropped); other read errors
// are returned as they are.
Result<std::string> ReadAll(Reader& r, size_t maxBytes);

// Reads exactly n bytes: ErrEOF() when the input ends before the first byte,
// ErrUnexpectedEOF() when it ends later.
Result<> ReadFull(Reader& r, char* buf, size_t n);

}  // namespace base
