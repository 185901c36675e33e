// The texts of the shell start-up files, as {{.NAME}} templates over the
// variables KUVBINDIR (the executable directory quoted for sh and bash),
// KUVBINDIR_ZSH (quoted for zsh), KUVBINDIR_FISH (quoted for fish),
// KUVBINDIR_PWSH (quoted for PowerShell) and PATHSEP.
// kBashPreexecScript has no template actions and is written as it stands.
//
// Internal to shellutil; InitRcFiles (shellutil.h) writes them.
#pragma once

#include <string_view>

namespace shellutil {

extern const std::string_view kZshEnvTemplate;      // shell/zsh/.zshenv
extern const std::string_view kZshProfileTemplate;  // shell/zsh/.zprofile
extern const std::string_view kZshRcTemplate;       // shell/zsh/.zshrc
extern const std::string_view kZshLoginTemplate;    // shell/zsh/.zlogin
extern const std::string_view kBashRcTemplate;      // shell/bash/.bashrc
extern const std::string_view kBashPreexecScript;   // shell/bash/bash_preexec.sh
extern const std::string_view kFishTemplate;        // shell/fish/vorn.fish
extern const std::string_view kPwshTemplate;        // shell/pwsh/vornpwsh.ps1

}  // namespace shellutil
