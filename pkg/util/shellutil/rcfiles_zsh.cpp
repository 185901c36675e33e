// The zsh start-up files, read from ZDOTDIR in the order .zshenv, .zprofile,
// .zshrc, .zlogin.
#include "pkg/util/shellutil/rcfiles.h"

namespace shellutil {

const std::string_view kZshEnvTemplate = R"KUVRC(# kuv shell integration for zsh: environment file. Written by kuv; changes
# are lost when the shell files are installed again.

VORNTERM_ZDOTDIR="${ZDOTDIR:-}"
if [[ -f ~/.zshenv ]]; then
    source ~/.zshenv
fi
# The user's file moved ZDOTDIR: zsh now reads the user's start-up files and
# would never reach ours, so bring the integration in here (for an
# interactive shell only, as zsh itself would).
if [[ "${ZDOTDIR:-}" != "$VORNTERM_ZDOTDIR" && -o interactive && -f "$VORNTERM_ZDOTDIR/.zshrc" ]]; then
    source "$VORNTERM_ZDOTDIR/.zshrc"
fi
)KUVRC";

// zsh reads .zprofile for login shells only, after .zshenv and before .zshrc, so PATH changes made
// in the user's file are there before .zshrc puts the executable directory in front.
const std::string_view kZshProfileTemplate = R"KUVRC(# kuv shell integration for zsh: login file. Written by kuv; changes are lost
# when the shell files are installed again.

if [[ -f ~/.zprofile ]]; then
    source ~/.zprofile
fi
)KUVRC";

// The user's .zshrc runs in the middle: PATH and the token are ready before it, while completions
// wait until after it because they need the _comps table that compinit creates. A HISTFILE inside
// the integration directory is moved to the home directory, where the user's history is kept.
// _vornterm_si_precmd saves $? before emulate can change it. The chpwd hook reports only changes,
// so the first prompt sends the starting directory.
const std::string_view kZshRcTemplate = R"KUVRC(# kuv shell integration for zsh: interactive file. Written by kuv; changes
# are lost when the shell files are installed again.

VORNTERM_KUVBINDIR={{.KUVBINDIR_ZSH}}
export PATH={{.KUVBINDIR_ZSH}}:"$PATH"

# kuv is called by its path, not looked up in PATH: a PATH entry holding ":"
# (a home directory that does) would split there.
source <("$VORNTERM_KUVBINDIR/kuv" token "${VORNTERM_SWAPTOKEN:-}" zsh 2> /dev/null)
unset VORNTERM_SWAPTOKEN

if [[ "${ZDOTDIR:-}" == "${VORNTERM_ZDOTDIR:-}" && -f ~/.zshrc ]]; then
    source ~/.zshrc
fi

if [[ ":$PATH:" != *":$VORNTERM_KUVBINDIR:"* ]]; then
    export PATH="$VORNTERM_KUVBINDIR:$PATH"
fi

if (( ${+_comps} )); then
    source <("$VORNTERM_KUVBINDIR/kuv" completion zsh)
fi
unset VORNTERM_KUVBINDIR

# From here on the user's options (nounset and the like) are in force:
# nothing below relies on zsh's defaults.
if [[ "${HISTFILE:-}" == "${VORNTERM_ZDOTDIR:-}/.zsh_history" ]]; then
    HISTFILE="$HOME/.zsh_history"
fi

_VORNTERM_SI_FIRSTPRECMD=1
VORNTERM_SI_INPUTEMPTY=1

# Inside tmux or screen the notices would reach the multiplexer, not the
# terminal block.
_vornterm_si_blocked() {
    emulate -L zsh
    [[ -n "${TMUX:-}" || -n "${STY:-}" || "${TERM:-}" == tmux* || "${TERM:-}" == screen* ]]
}

# Percent-encodes a directory for OSC 7. Control characters are encoded too,
# so that a directory name cannot end the sequence and smuggle its own.
_vornterm_si_urlencode() {
    emulate -L zsh
    local s
    if (( ${+functions[omz_urlencode]} )); then
        s="$(omz_urlencode "$1")"
    else
        s="$1"
        s="${s//\%/%25}"
        s="${s// /%20}"
        s="${s//\#/%23}"
        s="${s//\?/%3F}"
        s="${s//&/%26}"
        s="${s//;/%3B}"
        s="${s//+/%2B}"
    fi
    setopt no_multibyte
    if [[ "$s" == *[[:cntrl:]]* ]]; then
        local out="" c i
        for (( i = 1; i <= ${#s}; i++ )); do
            c="${s[i]}"
            if [[ "$c" == [[:cntrl:]] ]]; then
                out+="$(printf '%%%02X' "'$c")"
            else
                out+="$c"
            fi
        done
        s="$out"
    fi
    printf '%s' "$s"
}

_vornterm_si_osc7() {
    emulate -L zsh
    _vornterm_si_blocked && return
    printf '\033]7;file://localhost%s\007' "$(_vornterm_si_urlencode "$PWD")"
}

_vornterm_si_compmode() {
    emulate -L zsh
    local menu
    if (( ${+functions[_fzf_tab_complete]} || ${+functions[_fzf_complete]} )); then
        printf 'fzf'
    elif zstyle -s ':completion:*' menu menu; then
        if [[ "$menu" == *select* ]]; then
            printf 'menu-select'
        else
            printf 'menu'
        fi
    else
        printf 'standard'
    fi
}

_vornterm_si_precmd() {
    local _vornterm_si_status=$?
    emulate -L zsh
    _vornterm_si_blocked && return
    if [[ -n "$_VORNTERM_SI_FIRSTPRECMD" ]]; then
        local uname_info omz=false
        uname_info="$(uname -smr 2> /dev/null)"
        if [[ -n "${ZSH:-}" && -r "$ZSH/oh-my-zsh.sh" ]]; then
            omz=true
        fi
        printf '\033]16162;M;{"shell":"zsh","shellversion":"%s","uname":"%s","integration":true,"omz":%s,"comp":"%s"}\007' \
            "$ZSH_VERSION" "$uname_info" "$omz" "$(_vornterm_si_compmode)"
        _vornterm_si_osc7
    else
        printf '\033]16162;D;{"exitcode":%d}\007' "$_vornterm_si_status"
    fi
    printf '\033]16162;A\007'
    _VORNTERM_SI_FIRSTPRECMD=
}

_vornterm_si_preexec() {
    emulate -L zsh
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

_vornterm_si_inputempty() {
    emulate -L zsh
    _vornterm_si_blocked && return
    local current=0
    if [[ -z "$BUFFER" ]]; then
        current=1
    fi
    if [[ "$current" != "$VORNTERM_SI_INPUTEMPTY" ]]; then
        VORNTERM_SI_INPUTEMPTY=$current
        if (( current )); then
            printf '\033]16162;I;{"inputempty":true}\007'
        else
            printf '\033]16162;I;{"inputempty":false}\007'
        fi
    fi
}

_vornterm_si_zlehooks() {
    if autoload -Uz +X add-zle-hook-widget 2> /dev/null; then
        add-zle-hook-widget zle-line-init _vornterm_si_inputempty
        add-zle-hook-widget zle-line-pre-redraw _vornterm_si_inputempty
    fi
}

autoload -Uz add-zsh-hook
add-zsh-hook precmd _vornterm_si_precmd
add-zsh-hook preexec _vornterm_si_preexec
add-zsh-hook chpwd _vornterm_si_osc7
# Read from .zshenv (a user file moved ZDOTDIR), this file runs before the
# line editor is loaded: its hooks are added at the first prompt instead.
if zmodload -e zsh/zle; then
    _vornterm_si_zlehooks
else
    _vornterm_si_zlehooks_later() {
        add-zsh-hook -d precmd _vornterm_si_zlehooks_later
        unfunction _vornterm_si_zlehooks_later
        _vornterm_si_zlehooks
    }
    add-zsh-hook precmd _vornterm_si_zlehooks_later
fi
)KUVRC";

// Read last, and by login shells only. ZDOTDIR has to stay set until here, since zsh uses it to
// find each of the files before this one. A value the user's files chose differs from
// VORNTERM_ZDOTDIR and is kept.
const std::string_view kZshLoginTemplate = R"KUVRC(# kuv shell integration for zsh: login-end file. Written by kuv; changes are
# lost when the shell files are installed again.

if [[ -f ~/.zlogin ]]; then
    source ~/.zlogin
fi
# Shells started from this one read the user's own files.
if [[ "${ZDOTDIR:-}" == "${VORNTERM_ZDOTDIR:-}" ]]; then
    unset ZDOTDIR
fi
)KUVRC";

}  // namespace shellutil
