/*
 * Creates the inotify-backed watcher and wires it to the configuration directories. GetWatcher
 * passes the result of NewInotifyWatcher to MakeWatcher, which moves the platform watcher into a
 * Watcher and then registers the paths one by one. A failed registration does not stop the later
 * ones.
 */
#include "pkg/vconfig/watcher.h"

#include <sys/inotify.h>

#include <cerrno>

#include "pkg/base/io.h"
#include "pkg/base/log.h"
#include "pkg/base/quote.h"
#include "pkg/vornbase/filepath.h"

namespace vconfig {
namespace {

class InotifyWatcher : public FileWatcher {
 public:
  explicit InotifyWatcher(base::UniqueFd fd) : fd_(std::move(fd)) {}

  int Add(std::string_view path) override {
    std::string clean = vornbase::CleanPath(path);
    constexpr uint32_t kMask = IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY |
                               IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;
    // Success returns a non-negative watch descriptor, which is dropped and reported as 0; errno
    // is read straight after the failure, before another call can change it.
    if (inotify_add_watch(fd_.get(), clean.c_str(), kMask) < 0) return errno;
    return 0;
  }

 private:
  base::UniqueFd fd_;
};

}  // namespace

base::Result<std::unique_ptr<FileWatcher>> NewInotifyWatcher() {
  int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return base::ErrnoError("inotify_init1", errno);
  return std::unique_ptr<FileWatcher>(std::make_unique<InotifyWatcher>(base::UniqueFd(fd)));
}

Watcher::Watcher(std::unique_ptr<FileWatcher> platformWatcher) : watcher_(std::move(platformWatcher)) {}

FullConfigType Watcher::GetFullConfig() const {
  base::MutexLock lock(mutex_);
  return fullConfig_;
}

std::unique_ptr<Watcher> MakeWatcher(base::Result<std::unique_ptr<FileWatcher>> platformWatcher) {
  if (!platformWatcher) {
    // The one caller reads the configuration without testing the watcher, so
    // it gets a watcher with the empty configuration rather than none.
    base::Logf("failed to create file watcher: {}", platformWatcher.error().message());
    return std::make_unique<Watcher>(nullptr);
  }
  const std::string& configDir = ConfigHome();
  base::Logf("create config watcher, configdir={}", base::Q(configDir));
  // The raw pointer is taken before ownership moves into the Watcher. The object itself stays
  // where it is, so the pointer remains valid for the registrations below.
  FileWatcher* fw = platformWatcher->get();
  auto w = std::make_unique<Watcher>(std::move(*platformWatcher));
  if (fw == nullptr) return w;
  if (int err = fw->Add(configDir); err != 0) {
    base::Logf("failed to add path {} to watcher: {}", configDir, base::ErrnoText(err));
  }
  for (const std::string& dir : GetConfigSubdirs()) {
    int err = fw->Add(dir);
    if (err != 0 && err != ENOENT) {
      base::Logf("failed to add path {} to watcher: {}", dir, base::ErrnoText(err));
    }
  }
  return w;
}

// Releasing the unique_ptr means the watcher is never destroyed, so threads still running during
// exit can keep using it.
Watcher* GetWatcher() {
  // A function-local static is made once, and concurrent first callers wait.
  static Watcher* const kWatcher = MakeWatcher(NewInotifyWatcher()).release();
  return kWatcher;
}

}  // namespace vconfig
