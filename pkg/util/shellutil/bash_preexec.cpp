// bash_preexec.sh: the preexec and precmd hooks the bash start-up file builds
// on. Plain text, not a template.
#include "pkg/util/shellutil/rcfiles.h"

namespace shellutil {

// Gives interactive bash two hook points, one just before a typed command line runs and one before
// each prompt. Loading only queues an installer in PROMPT_COMMAND; at the first prompt it rewrites
// PROMPT_COMMAND and sets the DEBUG trap. From then on __bp_precmd_invoke_cmd runs first at a
// prompt and __bp_interactive_mode runs last, which arms a flag. The next DEBUG trap finds the
// flag set, clears it and runs the preexec hooks. That shared flag turns the many DEBUG traps of
// one line into a single preexec call, so its place at the end of PROMPT_COMMAND matters.
const std::string_view kBashPreexecScript = R"KUVRC(# bash_preexec.sh: preexec and precmd hooks for bash, in the manner of zsh.
#
# MIT License
#
# Copyright (c) the kuv authors
#
# Permission is hereby granted, free of charge, to any person obtaining a copy
# of this software and associated documentation files (the "Software"), to deal
# in the Software without restriction, including without limitation the rights
# to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
# copies of the Software, and to permit persons to whom the Software is
# furnished to do so, subject to the following conditions:
#
# The above copyright notice and this permission notice shall be included in all
# copies or substantial portions of the Software.
#
# THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
# IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
# FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
# AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
# LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
# OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
# SOFTWARE.
#
# Interface (source this file from an interactive bash, 3.1 or later):
#   preexec_functions  functions run once for every command line, just before
#                      it runs; each gets the command line as typed as $1.
#   precmd_functions   functions run before every prompt, after a command or an
#                      empty line; $? in each is the exit status of the last
#                      command, and BP_PIPESTATUS holds its PIPESTATUS.
#   preexec, precmd    when defined (at any time), run as the first hooks.
#   bash_preexec_imported
#                      non-empty once this file has been loaded; loading it
#                      again does nothing.
#
# The hooks are installed at the first prompt, so that whatever the start-up
# files put into PROMPT_COMMAND or the DEBUG trap until then is kept: the
# commands of PROMPT_COMMAND still run, after the precmd hooks, and a DEBUG
# trap that was set keeps running before every command as before. A DEBUG
# trap or a PROMPT_COMMAND assigned whole after the first prompt replaces the
# hooks. Commands that start with a blank are kept out of the history when
# HISTCONTROL asks for it (ignorespace, ignoreboth), although the hooks read
# the command line from the history. extdebug is not supported.

if [[ -z "${BASH_VERSION:-}" ]]; then
    return 1
fi
if (( BASH_VERSINFO[0] < 3 || (BASH_VERSINFO[0] == 3 && BASH_VERSINFO[1] < 1) )); then
    return 1
fi
if [[ -n "${bash_preexec_imported:-}" || -n "${__bp_imported:-}" ]]; then
    return 0
fi
bash_preexec_imported="defined"
__bp_imported="$bash_preexec_imported"

# Made only when the caller has not: entries added before loading stay.
# Plain assignments, so that they are global even when this file is sourced
# from inside a function.
if ! declare -p preexec_functions &> /dev/null; then
    preexec_functions=()
fi
if ! declare -p precmd_functions &> /dev/null; then
    precmd_functions=()
fi

__bp_last_ret_value=0
__bp_preexec_interactive_mode=""
__bp_trap_string=""
__bp_ignorespace=""
__bp_installed=""
BP_PIPESTATUS=()

# Sets $? for the next command, and $_ to $2 (its last argument).
__bp_set_ret_value() {
    return ${1:-0}
}

# Removes leading and trailing white space of $2 into the variable named $1.
__bp_trim_whitespace() {
    local var="$1" text="${2:-}"
    text="${text#"${text%%[![:space:]]*}"}"
    text="${text%"${text##*[![:space:]]}"}"
    printf -v "$var" '%s' "$text"
}

# True when $1 is one of the commands of PROMPT_COMMAND (string or array).
__bp_in_prompt_command() {
    local IFS=$'\n;'
    local -a parts
    read -r -d '' -a parts <<< "${PROMPT_COMMAND[*]:-}"
    local wanted part
    __bp_trim_whitespace wanted "${1:-}"
    for part in "${parts[@]}"; do
        __bp_trim_whitespace part "$part"
        if [[ -n "$part" && "$part" == "$wanted" ]]; then
            return 0
        fi
    done
    return 1
}

# The first command of PROMPT_COMMAND: runs the precmd hooks.
__bp_precmd_invoke_cmd() {
    __bp_last_ret_value="$?" BP_PIPESTATUS=("${PIPESTATUS[@]}")
    local fn
    for fn in "${precmd_functions[@]}"; do
        if declare -F "$fn" > /dev/null; then
            __bp_set_ret_value "$__bp_last_ret_value"
            "$fn"
        fi
    done
    __bp_adjust_histcontrol
    __bp_set_ret_value "$__bp_last_ret_value"
}

# The last command of PROMPT_COMMAND: the next DEBUG trap that is not part of
# PROMPT_COMMAND starts a command line.
__bp_interactive_mode() {
    __bp_preexec_interactive_mode="on"
}

# The DEBUG trap. $1 is $_ as the command about to run found it.
__bp_preexec_invoke_exec() {
    local __bp_status=$? __bp_lastarg="${1:-}"
    if [[ -n "$__bp_trap_string" ]]; then
        __bp_set_ret_value "$__bp_status" "$__bp_lastarg"
        eval "$__bp_trap_string"
    fi
    if [[ -z "$__bp_preexec_interactive_mode" ]]; then
        return 0
    fi
    # Completion functions and bind -x widgets run while a line is edited.
    if [[ -n "${COMP_LINE:-}" || -n "${READLINE_POINT:-}" ]]; then
        return 0
    fi
    # An empty line leads straight back to PROMPT_COMMAND.
    if __bp_in_prompt_command "${BASH_COMMAND:-}"; then
        __bp_preexec_interactive_mode=""
        return 0
    fi
    __bp_preexec_interactive_mode=""

    local this_command=""
    if [[ -o history ]]; then
        local entry number
        entry="$(LC_ALL=C HISTTIMEFORMAT='' builtin history 1)"
        entry="${entry#"${entry%%[![:space:]]*}"}"
        number="${entry%%[!0-9]*}"
        this_command="${entry:${#number}+2}"
        if [[ -n "$__bp_ignorespace" && "$this_command" == [[:space:]]* && -n "$number" ]]; then
            builtin history -d "$number"
        fi
    fi
    # No history to read the line from: the first command of it is the best
    # there is.
    if [[ -z "$this_command" ]]; then
        this_command="${BASH_COMMAND:-}"
    fi

    local fn
    for fn in "${preexec_functions[@]}"; do
        if declare -F "$fn" > /dev/null; then
            __bp_set_ret_value "$__bp_last_ret_value" "$__bp_lastarg"
            "$fn" "$this_command"
        fi
    done
    __bp_set_ret_value "$__bp_status" "$__bp_lastarg"
}

# The hooks read each command line back from the history, so a line that
# starts with a blank must get there; it is deleted again once read.
__bp_adjust_histcontrol() {
    local histcontrol="${HISTCONTROL:-}"
    if [[ "$histcontrol" == *ignorespace* || "$histcontrol" == *ignoreboth* ]]; then
        __bp_ignorespace=1
        histcontrol="${histcontrol//ignorespace/}"
        histcontrol="${histcontrol//ignoreboth/ignoredups}"
        HISTCONTROL="$histcontrol"
    fi
}

# $1: the DEBUG trap in force until now, as trap -p prints it.
__bp_install() {
    if [[ -n "${1:-}" ]]; then
        local -a words
        eval "words=($1)"
        if [[ "${words[2]:-}" != "$__bp_trap_command" ]]; then
            __bp_trap_string="${words[2]:-}"
        fi
    fi

    __bp_adjust_histcontrol

    # The single functions precmd and preexec run first, once defined.
    local entry present=""
    for entry in "${precmd_functions[@]}"; do
        if [[ "$entry" == precmd ]]; then present=1; fi
    done
    if [[ -z "$present" ]]; then
        precmd_functions=(precmd "${precmd_functions[@]}")
    fi
    present=""
    for entry in "${preexec_functions[@]}"; do
        if [[ "$entry" == preexec ]]; then present=1; fi
    done
    if [[ -z "$present" ]]; then
        preexec_functions=(preexec "${preexec_functions[@]}")
    fi

    if [[ "$(declare -p PROMPT_COMMAND 2> /dev/null)" == "declare -a"* ]]; then
        local -a commands=()
        for entry in "${PROMPT_COMMAND[@]}"; do
            if [[ "$entry" != "$__bp_install_entry" ]]; then
                commands+=("$entry")
            fi
        done
        PROMPT_COMMAND=(__bp_precmd_invoke_cmd "${commands[@]}" __bp_interactive_mode)
    else
        local existing="${PROMPT_COMMAND:-}" nl=$'\n'
        existing="${existing//"$nl$__bp_install_entry"/}"
        existing="${existing//"$__bp_install_entry"/}"
        PROMPT_COMMAND="__bp_precmd_invoke_cmd"$'\n'
        if [[ -n "$existing" ]]; then
            PROMPT_COMMAND+="$existing"$'\n'
        fi
        PROMPT_COMMAND+="__bp_interactive_mode"
    fi
}

# Runs from PROMPT_COMMAND at the first prompt, once the start-up files are
# done: installs the hooks and runs the precmd hooks for that prompt. $1 is
# the exit status before it, $2 the DEBUG trap (which a function cannot read
# for itself). Setting the trap is its last command, so that nothing of it
# passes for a command line.
__bp_install_after_session_init() {
    if [[ -n "$__bp_installed" ]]; then
        return 0
    fi
    __bp_installed="on"
    __bp_install "${2:-}"
    __bp_set_ret_value "${1:-0}"
    __bp_precmd_invoke_cmd
    __bp_preexec_interactive_mode="on"
    trap "$__bp_trap_command" DEBUG
}

__bp_trap_command='__bp_preexec_invoke_exec "$_"'
__bp_install_entry='__bp_install_after_session_init "$?" "$(trap -p DEBUG)"'
if [[ "$(declare -p PROMPT_COMMAND 2> /dev/null)" == "declare -a"* ]]; then
    PROMPT_COMMAND+=("$__bp_install_entry")
elif [[ -n "${PROMPT_COMMAND:-}" ]]; then
    PROMPT_COMMAND+=$'\n'"$__bp_install_entry"
else
    PROMPT_COMMAND="$__bp_install_entry"
fi
)KUVRC";

}  // namespace shellutil
