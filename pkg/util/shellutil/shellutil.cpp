#include "pkg/util/shellutil/shellutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

#include "pkg/base/io.h"
#include "pkg/base/quote.h"
#include "pkg/util/shellutil/rcfiles.h"
#include "pkg/util/shellutil/shellquote.h"
#include "pkg/util/utilfn/utilfn.h"
#include "pkg/vornbase/filepath.h"
#include "pkg/vornbase/vornbase.h"

namespace shellutil {

namespace {

constexpr mode_t kShellDirPerm = 0755;

struct ShellDir {
  std::string_view name;         // zsh, bash, fish, pwsh
  std::string_view integration;  // the word in the error texts
};

constexpr ShellDir kZsh{"zsh", "zsh-integration"};
constexpr ShellDir kBash{"bash", "bash-integration"};
constexpr ShellDir kFish{"fish", "fish-integration"};
constexpr ShellDir kPwsh{"pwsh", "pwsh-integration"};

struct RcFile {
  const ShellDir* dir;
  std::string_view fileName;
  std::string_view text;
};

std::string ShellDirPath(std::string_view dataDir, const ShellDir& dir) {
  return vornbase::JoinPath(dataDir, "shell", dir.name);
}

std::string CacheKey(const ShellDir& dir) { return "shell/" + std::string(dir.name); }

bool DirIsMissing(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A directory the files go into must be this user's, or its owner could
// replace them after they are written; one of ours that others may write to
// is tightened to kShellDirPerm. A missing one is left to the write, which
// makes it again.
base::Result<> CheckOwnDir(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return base::Ok();
    return base::ErrnoError("open " + path, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::ErrnoError("stat " + path, errno);
  if (st.st_uid != ::geteuid()) return base::Errorf("{} is not owned by this user", base::Q(path));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && ::fchmod(fd.get(), kShellDirPerm) != 0) {
    return base::ErrnoError("chmod " + path, errno);
  }
  return base::Ok();
}

base::Result<> WriteRcFile(std::string_view dataDir, const RcFile& f,
                           const std::map<std::string, std::string>& vars) {
  const std::string dirPath = ShellDirPath(dataDir, *f.dir);
  const std::string filePath = vornbase::JoinPath(dirPath, f.fileName);
  auto r = utilfn::WriteTemplateToFile(filePath, f.text, vars);
  // The directory cache knows the directory as made even after someone
  // removed it; make it again rather than fail every install from now on.
  if (!r && DirIsMissing(dirPath)) {
    if (auto mk = vornbase::TryMkdirs(dirPath, kShellDirPerm, CacheKey(*f.dir)); !mk) {
      r = mk;
    } else {
      r = utilfn::WriteTemplateToFile(filePath, f.text, vars);
    }
  }
  if (!r) return base::Wrapf(r.error(), "error writing {} {}", f.dir->integration, f.fileName);
  return base::Ok();
}

}  // namespace

base::Result<> InitRcFiles(std::string_view dataDir, std::string_view kuvBinDir) {
  for (const ShellDir* dir : {&kZsh, &kBash, &kFish, &kPwsh}) {
    const std::string key = CacheKey(*dir);
    if (auto r = vornbase::CacheEnsureDir(ShellDirPath(dataDir, *dir), key, kShellDirPerm, key); !r) {
      return r;
    }
  }
  // Checked on every call, before anything is written.
  for (const std::string& path : {vornbase::JoinPath(dataDir, "shell"), ShellDirPath(dataDir, kZsh),
                                  ShellDirPath(dataDir, kBash), ShellDirPath(dataDir, kFish),
                                  ShellDirPath(dataDir, kPwsh)}) {
    if (auto r = CheckOwnDir(path); !r) return base::Wrap(r.error(), "cannot write shell start-up files");
  }

  const std::map<std::string, std::string> vars = {
      {"KUVBINDIR", HardQuote(kuvBinDir)},
      {"KUVBINDIR_ZSH", HardQuoteZsh(kuvBinDir)},
      {"KUVBINDIR_FISH", HardQuoteFish(kuvBinDir)},
      {"KUVBINDIR_PWSH", HardQuotePowerShell(kuvBinDir)},
      {"PATHSEP", ":"},
  };
  const RcFile files[] = {
      {&kZsh, ".zprofile", kZshProfileTemplate},
      {&kZsh, ".zshrc", kZshRcTemplate},
      {&kZsh, ".zlogin", kZshLoginTemplate},
      {&kZsh, ".zshenv", kZshEnvTemplate},
      {&kBash, ".bashrc", kBashRcTemplate},
      {&kBash, "bash_preexec.sh", kBashPreexecScript},
      {&kFish, "vorn.fish", kFishTemplate},
      {&kPwsh, "vornpwsh.ps1", kPwshTemplate},
  };
  for (const RcFile& f : files) {
    if (auto r = WriteRcFile(dataDir, f, vars); !r) return r;
  }
  return base::Ok();
}

}  // namespace shellutil
