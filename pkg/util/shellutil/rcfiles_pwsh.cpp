// The PowerShell start-up file, run with -NoExit -File.
#include "pkg/util/shellutil/rcfiles.h"

namespace shellutil {

// Sets up PATH, the session token and completions for PowerShell, then wraps the prompt function
// so that each prompt first reports the current directory. It announces "integration":false and
// sends no notices about commands or exit codes. Versions below 7 return early and keep their
// prompt, but PATH, token and completions are already in place by then.
const std::string_view kPwshTemplate = R"KUVRC(# kuv shell integration for PowerShell. Written by kuv; changes are lost when
# the shell files are installed again.

$env:PATH = {{.KUVBINDIR_PWSH}} + "{{.PATHSEP}}" + $env:PATH

# kuv is called by its path, not looked up in PATH: a PATH entry holding ":"
# (a home directory that does) would split there.
$vornterm_kuv = Join-Path {{.KUVBINDIR_PWSH}} "kuv"
$vornterm_swaptoken_output = & $vornterm_kuv token $env:VORNTERM_SWAPTOKEN pwsh 2> $null | Out-String
if ($vornterm_swaptoken_output -and $vornterm_swaptoken_output -ne "") {
    Invoke-Expression $vornterm_swaptoken_output
}
Remove-Variable -Name vornterm_swaptoken_output -ErrorAction SilentlyContinue
Remove-Item Env:VORNTERM_SWAPTOKEN -ErrorAction SilentlyContinue

& $vornterm_kuv completion powershell | Out-String | Invoke-Expression
Remove-Variable -Name vornterm_kuv -ErrorAction SilentlyContinue

# The escape sequences need PowerShell 7.
if ($PSVersionTable.PSVersion.Major -lt 7) {
    return
}

# Bold text on a blue background is hard to read in the terminal block.
if ($PSStyle.FileInfo.Directory -eq "`e[44;1m") {
    $PSStyle.FileInfo.Directory = "`e[34;1m"
}

$Global:_VORNTERM_SI_FIRSTPROMPT = $true

# Inside tmux or screen the notices would reach the multiplexer, not the
# terminal block.
function Global:_vornterm_si_blocked {
    return ($env:TMUX -or $env:STY -or $env:TERM -like "tmux*" -or $env:TERM -like "screen*")
}

function Global:_vornterm_si_prompt {
    if (_vornterm_si_blocked) {
        return
    }
    if ($Global:_VORNTERM_SI_FIRSTPROMPT) {
        $shellversion = $PSVersionTable.PSVersion.ToString()
        Write-Host -NoNewline "`e]16162;M;{`"shell`":`"pwsh`",`"shellversion`":`"$shellversion`",`"integration`":false}`a"
        $Global:_VORNTERM_SI_FIRSTPROMPT = $false
    }
    # EscapeDataString encodes control characters too, so a directory name
    # cannot end the sequence.
    $encodedPath = [System.Uri]::EscapeDataString($PWD.Path)
    Write-Host -NoNewline "`e]7;file://localhost/$encodedPath`a"
}

if (Test-Path Function:\prompt) {
    $Global:_vornterm_original_prompt = $function:prompt
    function Global:prompt {
        _vornterm_si_prompt
        & $Global:_vornterm_original_prompt
    }
} else {
    function Global:prompt {
        _vornterm_si_prompt
        "PS $($executionContext.SessionState.Path.CurrentLocation)$('>' * ($nestedPromptLevel + 1)) "
    }
}
)KUVRC";

}  // namespace shellutil
