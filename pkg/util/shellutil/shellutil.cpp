#include "pkg/util/shellutil/shellutil.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <string>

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
  // The directories the files go into, and the one whose kuv they put first
  // in PATH, must be this user's (or root's), or their owner could replace
  // what is written. Those that exist are checked before anything is made in
  // any of them, so a refusal leaves nothing behind; a missing one is left to
  // be made (and anything else in its place to fail there). All are checked
  // again once made, on every call, before anything is written.
  const std::string data(dataDir);
  const std::string paths[] = {data,
                               std::string(kuvBinDir),
                               vornbase::JoinPath(dataDir, "shell"),
                               ShellDirPath(dataDir, kZsh),
                               ShellDirPath(dataDir, kBash),
                               ShellDirPath(dataDir, kFish),
                               ShellDirPath(dataDir, kPwsh)};
  for (const std::string& path : paths) {
    if (struct stat st {}; ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (auto r = vornbase::CheckDataDir(path); !r) return base::Wrap(r.error(), "cannot write shell start-up files");
  }
  for (const ShellDir* dir : {&kZsh, &kBash, &kFish, &kPwsh}) {
    const std::string key = CacheKey(*dir);
    if (auto r = vornbase::CacheEnsureDir(ShellDirPath(dataDir, *dir), key, kShellDirPerm, key); !r) {
      return r;
    }
  }
  for (const std::string& path : paths) {
    if (auto r = vornbase::CheckDataDir(path, true); !r) return base::Wrap(r.error(), "cannot write shell start-up files");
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
