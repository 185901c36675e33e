/*
 * Carries out the file environment's calls with Linux system calls and returns errno as a value,
 * through one stateless object shared by the whole process.
 */
#include "pkg/kuvrpc/kuvremote/fileenv.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace kuvremote {

namespace {

class SystemFileEnv final : public FileEnv {
 public:
  int OpenUnnamed(const std::string& dir, mode_t mode) const override {
    // With O_TMPFILE the path names the directory, and the new file has no entry in it.
    const int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
  }
  int RenameNoReplace(const std::string& from, const std::string& to) const override {
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
  }
  int Close(int fd) const override { return ::close(fd) == 0 ? 0 : errno; }
};

}  // namespace

const FileEnv& DefaultFileEnv() {
  static const SystemFileEnv* env = new SystemFileEnv();  // never destroyed: request tasks may outlive exit's destructors
  return *env;
}

}  // namespace kuvremote
