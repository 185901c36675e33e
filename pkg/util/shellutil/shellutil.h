// The shell start-up files of the terminal integration and their escape
// protocol.
//
// The host starts the user's shell with these files in place of the shell's
// usual ones (zsh with ZDOTDIR=<D>/shell/zsh; bash with --rcfile
// <D>/shell/bash/.bashrc; fish with --init-command 'source
// <D>/shell/fish/vorn.fish'; PowerShell with -NoExit -File
// <D>/shell/pwsh/vornpwsh.ps1). They put the executable directory first in
// PATH, exchange VORNTERM_SWAPTOKEN through `kuv token` for the host's
// environment, run the user's own start-up files, and report to the terminal
// with OSC 7 (working directory) and OSC 16162 (M metadata, A prompt,
// C command with "cmd64", D "exitcode", I "inputempty"), except inside tmux
// or screen.
//
// Thread safety: InitRcFiles may run on any thread; concurrent calls for the
// same data directory each replace the files whole (last one wins).
#pragma once

#include <string_view>

#include "pkg/base/result.h"

namespace shellutil {

// Writes the eight start-up files below dataDir (shell/zsh/.zprofile,
// .zshrc, .zlogin, .zshenv; shell/bash/.bashrc, bash_preexec.sh;
// shell/fish/vorn.fish; shell/pwsh/vornpwsh.ps1), each replaced whole, mode
// 0644, in directories of mode 0755 that are made at most once per process
// (vornbase::CacheEnsureDir, key "shell/<name>"). kuvBinDir is the directory
// of the kuv executable, written into the files.
//
// On every call, before anything is written, dataDir (before anything is
// made in it too), kuvBinDir, dataDir/shell and the four shell directories,
// those that exist, must pass vornbase::CheckDataDir (this user's or root's,
// not writable by group or others; ours tightened): one that does not fails
// with "cannot write shell start-up files: <its error, naming the
// directory>", and nothing is written.
//
// Returns the first failure, and writes nothing after it: the directory
// error as CacheEnsureDir words it, the ownership error above, or "error
// writing zsh-integration .zprofile: <cause>" and the like
// ("bash-integration", "fish-integration", "pwsh-integration" with the
// file's name). A shell directory removed since it was made is made again,
// once, before a write is given up.
base::Result<> InitRcFiles(std::string_view dataDir, std::string_view kuvBinDir);

}  // namespace shellutil
