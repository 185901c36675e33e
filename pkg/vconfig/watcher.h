// The configuration watcher: the process-wide holder of the full
// configuration. This system loads no configuration into it, so its
// configuration is always the empty record; it registers the configuration
// directories with the platform's file-change watcher and never reads a
// notification.
//
// Failures are logged and never reported to the caller: when the platform
// watcher cannot be made, GetWatcher still gives a usable watcher (without a
// platform watcher) holding the empty configuration.
//
// Thread safety: GetWatcher may be called from any thread; the first call
// makes the watcher once, concurrent first calls wait for it. GetFullConfig
// copies under the watcher's lock. The watcher lives until the process exits.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/mutex.h"
#include "pkg/base/result.h"
#include "pkg/vconfig/vconfig.h"

namespace vconfig {

// The platform's file-change watcher, as far as the configuration watcher
// uses it: registering paths.
class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Registers path (cleaned first, so "" stands for "."). Returns 0 or the
  // errno of the failure (ENOENT when the path does not exist).
  virtual int Add(std::string_view path) = 0;
};

// An inotify watcher (close-on-exec), or the error of making one.
base::Result<std::unique_ptr<FileWatcher>> NewInotifyWatcher();

using ConfigUpdateHandler = std::function<void(const FullConfigType&)>;

class Watcher {
 public:
  // platformWatcher may be null: the watcher then only holds the empty
  // configuration.
  explicit Watcher(std::unique_ptr<FileWatcher> platformWatcher);
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // A copy of the configuration: in this system always the empty record.
  FullConfigType GetFullConfig() const;
  // True when a platform watcher stands behind this watcher.
  bool HasPlatformWatcher() const { return watcher_ != nullptr; }

 private:
  std::unique_ptr<FileWatcher> watcher_;
  mutable base::Mutex mutex_;
  FullConfigType fullConfig_ GUARDED_BY(mutex_);
  std::vector<ConfigUpdateHandler> handlers_;
};

// The process-wide watcher, made on the first call around an inotify watcher
// with ConfigHome() and GetConfigSubdirs() registered. Never null.
Watcher* GetWatcher();

// Makes a watcher around an already made (or failed) platform watcher and
// registers ConfigHome() and GetConfigSubdirs() with it. Logs:
//   "failed to create file watcher: %v"       platformWatcher is an error
//   "create config watcher, configdir=%q"
//   "failed to add path %s to watcher: %v"    a registration failed (a
//                                             subdirectory that does not
//                                             exist is skipped silently)
// GetWatcher's seam; tests use it with their own FileWatcher.
std::unique_ptr<Watcher> MakeWatcher(base::Result<std::unique_ptr<FileWatcher>> platformWatcher);

}  // namespace vconfig
