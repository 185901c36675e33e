// The bash start-up file, read with --rcfile.
#include "pkg/util/shellutil/rcfiles.h"

namespace shellutil {

// Stands in for the user's bash start-up and then reports prompts, commands and directories to the
// terminal as escape sequences. System and user profiles are read first; since they may rebuild
// PATH, the executable directory is put back in front if it has gone missing. Only then is
// bash_preexec.sh loaded and are the two reporting functions added to its arrays. The first prompt
// announces the shell, later ones send the exit status of the last command, and the preexec hook
// sends the command line.
const std::string_view kBashRcTemplate = R"KUVRC(# kuv shell integration for bash. Written by kuv; changes are lost when the
# shell files are installed again.

if [ -f /etc/profile ]; then
    . /etc/profile
fi

VORNTERM_KUVBINDIR={{.KUVBINDIR}}
export PATH={{.KUVBINDIR}}:"$PATH"

# kuv is called by its path, not looked up in PATH: a PATH entry holding ":"
# (a home directory that does) would split there.
eval "$("$VORNTERM_KUVBINDIR/kuv" token "${VORNTERM_SWAPTOKEN:-}" bash 2> /dev/null)"
unset VORNTERM_SWAPTOKEN

if [ -f ~/.bash_profile ]; then
    . ~/.bash_profile
elif [ -f ~/.bash_login ]; then
    . ~/.bash_login
elif [ -f ~/.profile ]; then
    . ~/.profile
fi

if [[ ":$PATH:" != *":$VORNTERM_KUVBINDIR:"* ]]; then
    export PATH="$VORNTERM_KUVBINDIR:$PATH"
fi

if declare -F _init_completion > /dev/null; then
    source <("$VORNTERM_KUVBINDIR/kuv" completion bash)
fi
unset VORNTERM_KUVBINDIR

# The preexec hooks need the DEBUG trap, which extdebug turns into a way of
# skipping commands: leave the shell alone and say so.
if shopt -q extdebug; then
    printf '\033]16162;M;{"integration":false}\007'
    return 0
fi

_VORNTERM_SI_BASHRC_DIR="$(dirname "${BASH_SOURCE[0]}")"
if [[ -z "${bash_preexec_imported:-}" && -f "$_VORNTERM_SI_BASHRC_DIR/bash_preexec.sh" ]]; then
    source "$_VORNTERM_SI_BASHRC_DIR/bash_preexec.sh"
fi
unset _VORNTERM_SI_BASHRC_DIR

if [[ -z "${bash_preexec_imported:-}" ]]; then
    printf '\033]16162;M;{"integration":false}\007'
    return 0
fi

_VORNTERM_SI_FIRSTPROMPT=1

# Inside tmux or screen the notices would reach the multiplexer, not the
# terminal block.
_vornterm_si_blocked() {
    [[ -n "${TMUX:-}" || -n "${STY:-}" || "${TERM:-}" == tmux* || "${TERM:-}" == screen* ]]
}

# Percent-encodes a directory for OSC 7. Control characters are encoded too,
# so that a directory name cannot end the sequence and smuggle its own.
_vornterm_si_urlencode() {
    local s="$1"
    s="${s//%/%25}"
    s="${s// /%20}"
    s="${s//#/%23}"
    s="${s//\?/%3F}"
    s="${s//&/%26}"
    s="${s//;/%3B}"
    s="${s//+/%2B}"
    local LC_ALL=C
    if [[ "$s" == *[[:cntrl:]]* ]]; then
        local out="" c hex i
        for (( i = 0; i < ${#s}; i++ )); do
            c="${s:i:1}"
            if [[ "$c" == [[:cntrl:]] ]]; then
                printf -v hex '%%%02X' "'$c"
                out+="$hex"
            else
                out+="$c"
            fi
        done
        s="$out"
    fi
    printf '%s' "$s"
}

_vornterm_si_osc7() {
    _vornterm_si_blocked && return
    printf '\033]7;file://localhost%s\007' "$(_vornterm_si_urlencode "$PWD")"
}

_vornterm_si_precmd() {
    local _vornterm_si_status=$?
    _vornterm_si_blocked && return
    if [[ -n "$_VORNTERM_SI_FIRSTPROMPT" ]]; then
        local uname_info
        uname_info="$(uname -smr 2> /dev/null)"
        printf '\033]16162;M;{"shell":"bash","shellversion":"%s","uname":"%s","integration":true}\007' "$BASH_VERSION" "$uname_info"
    else
        printf '\033]16162;D;{"exitcode":%d}\007' "$_vornterm_si_status"
    fi
    # bash has no hook for a change of directory: report it at every prompt.
    _vornterm_si_osc7
    printf '\033]16162;A\007'
    _VORNTERM_SI_FIRSTPROMPT=
}

_vornterm_si_preexec() {
    _vornterm_si_blocked && return
    local cmd="$1" cmd64
    if (( ${#cmd} > 8192 )); then
        cmd="# command too large (${#cmd} bytes)"
    fi
    cmd64="$(printf '%s' "$cmd" | base64 2> /dev/null | tr -d '\r\n')"
    if [[ -n "$cmd64" ]]; then
        printf '\033]16162;C;{"cmd64":"%s"}\007' "$cmd64"
    else
        printf '\033]16162;C\007'
    fi
}

precmd_functions+=(_vornterm_si_precmd)
preexec_functions+=(_vornterm_si_preexec)
)KUVRC";

}  // namespace shellutil
