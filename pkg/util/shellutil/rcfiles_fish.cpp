// The fish start-up file, read with --init-command.
#include "pkg/util/shellutil/rcfiles.h"

namespace shellutil {

// Prepares PATH, the session token and completions for fish, then reports prompts, commands and
// directory changes as escape sequences. fish raises the events itself, so the handlers are tied
// to fish_prompt, fish_preexec and the PWD variable and need no hook script.
const std::string_view kFishTemplate = R"KUVRC(# kuv shell integration for fish. Written by kuv; changes are lost when the
# shell files are installed again.

set -x PATH {{.KUVBINDIR_FISH}} $PATH

# kuv is called by its path, not looked up in PATH: a PATH entry holding ":"
# (a home directory that does) would split there.
{{.KUVBINDIR_FISH}}/kuv token "$VORNTERM_SWAPTOKEN" fish 2> /dev/null | source
set -e VORNTERM_SWAPTOKEN

{{.KUVBINDIR_FISH}}/kuv completion fish | source

set -g _VORNTERM_SI_FIRSTPROMPT 1

# Inside tmux or screen the notices would reach the multiplexer, not the
# terminal block.
function _vornterm_si_blocked
    set -q TMUX; or set -q STY; or string match -q 'tmux*' -- "$TERM"; or string match -q 'screen*' -- "$TERM"
end

# fish's URL escaping also encodes control characters, so a directory name
# cannot end the sequence.
function _vornterm_si_osc7
    _vornterm_si_blocked; and return
    printf '\033]7;file://localhost%s\007' (string escape --style=url -- "$PWD")
end

function _vornterm_si_prompt --on-event fish_prompt
    set -l _vornterm_si_status $status
    _vornterm_si_blocked; and return
    if test -n "$_VORNTERM_SI_FIRSTPROMPT"
        set -l uname_info (uname -smr 2> /dev/null)
        printf '\033]16162;M;{"shell":"fish","shellversion":"%s","uname":"%s","integration":true}\007' "$FISH_VERSION" "$uname_info"
        _vornterm_si_osc7
    else
        printf '\033]16162;D;{"exitcode":%d}\007' $_vornterm_si_status
    end
    printf '\033]16162;A\007'
    set -g _VORNTERM_SI_FIRSTPROMPT ""
end

function _vornterm_si_preexec --on-event fish_preexec
    _vornterm_si_blocked; and return
    set -l cmd "$argv"
    set -l len (string length -- "$cmd")
    if test "$len" -gt 8192
        set cmd "# command too large ($len bytes)"
    end
    set -l cmd64 (printf '%s' "$cmd" | base64 2> /dev/null | tr -d '\r\n')
    if test -n "$cmd64"
        printf '\033]16162;C;{"cmd64":"%s"}\007' "$cmd64"
    else
        printf '\033]16162;C\007'
    end
end

function _vornterm_si_chpwd --on-variable PWD
    _vornterm_si_osc7
end
)KUVRC";

}  // namespace shellutil
