// What the connection server's file commands take from the file system
// beyond plain reads and writes: the calls whose support differs between
// file systems, and the close whose failure a copy must survive. The program
// uses the system's (DefaultFileEnv); a test gives one of its own to drive
// the ways a file system without them takes, or a close that fails.
//
// Each call returns as the system call would, but as a value: a descriptor
// or 0 on success, else the errno (negated for OpenUnnamed). Every
// implementation must be thread-safe: request tasks call it concurrently.
#pragma once

#include <sys/types.h>

#include <string>

namespace kuvremote {

class FileEnv {
 public:
  virtual ~FileEnv() = default;

  // An unnamed file (O_TMPFILE) in dir, opened for writing, close-on-exec,
  // with mode: its descriptor, or -errno (EOPNOTSUPP, EISDIR or EINVAL where
  // the file system has no such files).
  virtual int OpenUnnamed(const std::string& dir, mode_t mode) const = 0;

  // renameat2(from, to, RENAME_NOREPLACE): 0, or the errno (EINVAL or
  // ENOSYS where the file system cannot refuse to replace).
  virtual int RenameNoReplace(const std::string& from, const std::string& to) const = 0;

  // Closes fd, a file the server wrote, whatever the outcome: 0, or the
  // errno (a failed close can mean the data did not all reach the disk).
  virtual int Close(int fd) const = 0;
};

// The system's. Lives as long as the process.
const FileEnv& DefaultFileEnv();

}  // namespace kuvremote
