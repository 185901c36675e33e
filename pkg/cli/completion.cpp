/*
 * Builds the completion scripts for bash, zsh, fish and PowerShell, and computes the candidates
 * those scripts ask for at each key press. A script is a template that Fill turns into text for
 * one program name. When it runs in the shell, it calls the program with "__complete" and the
 * words typed so far. Runner::Complete resolves these words to a command and writes candidate
 * lines followed by a directive line, the format that all four scripts parse, so a change to it
 * must be made on both sides. Runner::AddCompletionCommand adds the subcommands that print the
 * scripts.
 */
#include "pkg/cli/completion.h"

#include <utility>
#include <vector>

#include "pkg/cli/command.h"
#include "pkg/cli/runner.h"

namespace cli {
namespace {

// The scripts name the program as @PROG@ and use @FN@, the program name
// reduced to identifier characters, in their function names.

constexpr std::string_view kBashScript = R"SCRIPT(# bash completion for @PROG@
#
# Load it with:  source <(@PROG@ completion bash)
#
# The candidates come from "@PROG@ __complete <words...> <current word>": one per
# line, maybe followed by a tab and a description, then a line ":<directive>"
# (bit 1: no file names when nothing else matches).

# The words up to the cursor. Pieces that COMP_WORDBREAKS split off a word
# ("--cwd=/tmp", "kuv://host/path") are joined again where COMP_LINE shows that
# they touch.
__@FN@_words() {
    __@FN@_w=()
    local line=${COMP_LINE-} pos=0 start i w
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]-}
        start=$pos
        while (( pos < ${#line} )) && [[ ${line:pos:1} == [[:space:]] ]]; do
            (( pos++ ))
        done
        if (( i > 0 && pos == start )) && [[ -n $line ]]; then
            __@FN@_w[-1]+=$w
        else
            __@FN@_w+=("$w")
        fi
        (( pos += ${#w} ))
    done
}

__@FN@_complete() {
    local -a __@FN@_w=() lines=()
    __@FN@_words
    local prog=${__@FN@_w[0]} cur=${__@FN@_w[-1]}
    # The shell replaces only the last piece of a joined word.
    local piece=${COMP_WORDS[COMP_CWORD]-}
    local head=${cur%"$piece"}
    if [[ $prog == "~/"* ]]; then
        prog=$HOME/${prog#"~/"}
    fi
    local out
    out=$("$prog" __complete "${__@FN@_w[@]:1}" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    local directive=0 n=${#lines[@]}
    if (( n > 0 )) && [[ ${lines[n-1]} =~ ^:([0-9]+)$ ]]; then
        directive=${BASH_REMATCH[1]}
        unset "lines[n-1]"
    fi
    COMPREPLY=()
    local l c
    for l in "${lines[@]}"; do
        [[ -n $l ]] || continue
        c=${l%%$'\t'*}
        [[ $c == "$head"* ]] || continue
        c=${c#"$head"}
        printf -v c '%q' "$c"
        COMPREPLY+=("$c")
    done
    if (( ${#COMPREPLY[@]} == 0 && (directive & 1) )); then
        compopt +o default 2>/dev/null
    fi
    return 0
}

complete -o default -F __@FN@_complete @PROG@
)SCRIPT";

// Colons in a name are escaped because _describe takes the first bare colon as the start of the
// description. The test of funcstack at the end serves both ways of loading: autoloaded from
// $fpath, the file body runs as the completion function itself and must call the new definition at
// once; sourced, it registers the function with compdef.
constexpr std::string_view kZshScript = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
#
# Load it with:  source <(@PROG@ completion zsh)   (after compinit)
# or save it as _@FN@ in a directory of $fpath.
#
# The candidates come from "@PROG@ __complete <words...> <current word>": one per
# line, maybe followed by a tab and a description, then a line ":<directive>"
# (bit 1: no file names when nothing else matches).

_@FN@() {
    local -a args lines comps
    local prog out line name desc
    local -i directive=0
    prog=${(Q)words[1]}
    args=("${(@Q)words[2,CURRENT]}")
    if [[ $prog == '~/'* ]]; then
        prog=$HOME/${prog#'~/'}
    fi
    out=$("$prog" __complete "${args[@]}" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    if [[ ${lines[-1]} == :<-> ]]; then
        directive=${lines[-1]#:}
        lines[-1]=()
    fi
    for line in "${lines[@]}"; do
        [[ -n $line ]] || continue
        name=${line%%$'\t'*}
        desc=
        if [[ $line == *$'\t'* ]]; then
            desc=${line#*$'\t'}
        fi
        comps+=("${name//:/\\:}${desc:+:$desc}")
    done
    if (( ${#comps} )); then
        _describe -t @FN@-completions '@PROG@ completions' comps && return 0
    fi
    (( directive & 1 )) && return 1
    _files
}

if [[ ${funcstack[1]} == _@FN@ ]]; then
    _@FN@ "$@"
else
    compdef _@FN@ @PROG@
fi
)SCRIPT";

// Candidate lines are printed unchanged, since fish itself splits name and description at the tab.
// The registration uses -f, which turns off fish's own file names, so the function must call
// __fish_complete_path when there are no candidates and the directive is even. The "complete -e"
// before it drops earlier registrations, so loading the script again does not add to them.
constexpr std::string_view kFishScript = R"SCRIPT(# fish completion for @PROG@
#
# Load it with:  @PROG@ completion fish | source
#
# The candidates come from "@PROG@ __complete <words...> <current word>": one per
# line, maybe followed by a tab and a description, then a line ":<directive>"
# (bit 1: no file names when nothing else matches).

function __@FN@_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l prog $tokens[1]
    set -e tokens[1]
    if string match -q -- '~/*' $prog
        set prog $HOME/(string sub -s 3 -- $prog)
    end
    set -l out ($prog __complete $tokens "$cur" 2>/dev/null)
    or return
    set -l directive 0
    if test (count $out) -gt 0; and string match -qr -- '^:[0-9]+$' $out[-1]
        set directive (string sub -s 2 -- $out[-1])
        set -e out[-1]
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
    else if test (math "$directive % 2") -eq 0
        __fish_complete_path "$cur"
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@FN@_complete)'
)SCRIPT";

// A word counts as finished when it ends before the cursor. In "tool sub na" with the cursor at
// the end, "sub" goes into $words, while "na" ends at the cursor and is passed once, as $cur. The
// directive line has to be cut off before the loop, or it would show up as a candidate. The name
// stands in for a missing description because CompletionResult does not accept an empty tooltip.
constexpr std::string_view kPowerShellScript = R"SCRIPT(# powershell completion for @PROG@
#
# Load it with:  @PROG@ completion powershell | Out-String | Invoke-Expression
#
# The candidates come from "@PROG@ __complete <words...> <current word>": one per
# line, maybe followed by a tab and a description, then a line ":<directive>"
# (bit 1: no file names, which PowerShell offers anyway when nothing matches).

Register-ArgumentCompleter -Native -CommandName '@PROG@' -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    $elements = @($CommandAst.CommandElements)
    $prog = $elements[0].Extent.Text
    $words = @()
    for ($i = 1; $i -lt $elements.Count; $i++) {
        # The word under the cursor ends at the cursor; it is passed as $cur.
        if ($elements[$i].Extent.EndOffset -lt $CursorPosition) {
            $words += $elements[$i].Extent.Text
        }
    }
    $cur = $WordToComplete
    # Before PowerShell 7.3 an empty argument does not reach a native program.
    if ($cur -eq '' -and $PSNativeCommandArgumentPassing -ne 'Standard' -and
        $PSNativeCommandArgumentPassing -ne 'Windows') {
        $cur = '""'
    }
    $out = @(& $prog __complete @words $cur 2>$null)
    if ($out.Count -eq 0) { return }
    $directive = 0
    if ($out[-1] -match '^:(\d+)$') {
        $directive = [int]$Matches[1]
        if ($out.Count -gt 1) { $out = $out[0..($out.Count - 2)] } else { $out = @() }
    }
    foreach ($line in $out) {
        if ($line -eq '') { continue }
        $name, $desc = $line -split "`t", 2
        if (-not $desc) { $desc = $name }
        [System.Management.Automation.CompletionResult]::new($name, $name, 'ParameterValue', $desc)
    }
}
)SCRIPT";

// Works byte by byte on plain ASCII ranges, so the locale has no effect: "my-tool" gives
// "my_tool", and a character of several UTF-8 bytes gives one underscore per byte. An empty name
// gives "_", so the result is never empty.
std::string Identifier(std::string_view program) {
  std::string out;
  for (char c : program) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out.empty() ? "_" : out;
}

// Replaces the placeholders in one pass from left to right. Inserted text is not scanned again, so
// a program name that contains "@FN@" itself comes out as it is. With "my-tool", "__@FN@_words"
// becomes "__my_tool_words" and "@PROG@ completion" becomes "my-tool completion".
std::string Fill(std::string_view script, std::string_view program) {
  const std::string fn = Identifier(program);
  std::string out;
  out.reserve(script.size() + 256);
  size_t i = 0;
  while (i < script.size()) {
    const size_t at = script.find('@', i);
    if (at == std::string_view::npos) {
      out.append(script.substr(i));
      break;
    }
    out.append(script.substr(i, at - i));
    // compare cuts its range at the end of the script, so an '@' among the last characters is no
    // out-of-range access; it just fails to match.
    if (script.compare(at, 6, "@PROG@") == 0) {
      out += program;
      i = at + 6;
    } else if (script.compare(at, 4, "@FN@") == 0) {
      out += fn;
      i = at + 4;
    } else {
      // A lone '@' is ordinary shell syntax, as in "${lines[@]}". Stepping over just this one
      // character lets a placeholder that starts right after it still be found.
      out += '@';
      i = at + 1;
    }
  }
  return out;
}

// A description on one line: the first line of the text, tabs as blanks.
std::string OneLine(std::string_view text) {
  // Without a newline, find returns npos and substr takes the whole text. The cut and the blanks
  // keep the reply parseable: a newline would start another candidate, and the scripts split a
  // line at its first tab.
  std::string out(text.substr(0, text.find('\n')));
  for (char& c : out) {
    if (c == '\t' || c == '\r') c = ' ';
  }
  return out;
}

// One row of the table in AddCompletionCommand. The two load texts are templates and may hold the
// same placeholders as the scripts.
struct ShellSpec {
  const char* name;
  const char* title;
  std::string (*script)(std::string_view);
  const char* loadNow;
  const char* loadAlways;
};

}  // namespace

std::string BashCompletionScript(std::string_view program) { return Fill(kBashScript, program); }
std::string ZshCompletionScript(std::string_view program) { return Fill(kZshScript, program); }
std::string FishCompletionScript(std::string_view program) { return Fill(kFishScript, program); }
std::string PowerShellCompletionScript(std::string_view program) { return Fill(kPowerShellScript, program); }

// The last word is the one being completed and may be empty; the words before it decide the
// command and what can follow. For {"sub", "--na"}, "sub" is resolved and parsed, and "--na" is
// the prefix that candidates must match.
void Runner::Complete(Command& root, const std::vector<std::string>& words, const Writer& out) {
  const std::string cur = words.empty() ? std::string() : words.back();
  // The empty case is split off because end() - 1 is not valid on an empty vector.
  std::vector<std::string> before(words.begin(), words.empty() ? words.end() : words.end() - 1);

  Found found = Find(root, before);
  Command& cmd = *found.cmd;
  // The result of the lenient parse is dropped, since a line still being typed may well be
  // incomplete. The cases below go by what the parse left in this struct.
  Parsed parsed;
  (void)Parse(cmd, found.rest, &parsed, /*lenient=*/true);
  const bool afterDash = parsed.argsLenAtDash >= 0;

  std::vector<std::pair<std::string, std::string>> candidates;
  int directive = 0;
  // Tested before the dash case, so a word in the place of a flag's value is not completed as a
  // flag even if it begins with "-".
  if (parsed.pendingValue != nullptr) {
    // A flag's value: the shell's file names are the best guess.
  } else if (!afterDash && cur.starts_with("-")) {
    // With "--cwd=/t" the flag name is already complete, so there are no candidates and the
    // directive stays 0, which leaves the value to the shell's file names.
    if (cur.find('=') == std::string::npos) {
      for (Flag* f : VisibleFlagsSorted(cmd)) {
        // A flag already given is not offered again, except a string array, which can be repeated.
        if (f->Changed() && f->Kind() != FlagKind::kStringArray) continue;
        std::string longName = "--" + f->Name();
        if (longName.starts_with(cur)) candidates.emplace_back(longName, OneLine(f->Usage()));
        // A bare "-" matches both forms, "--n" matches long names alone, and "-n" can match just
        // the short form.
        if (!f->Shorthand().empty()) {
          std::string shortName = "-" + f->Shorthand();
          if (shortName.starts_with(cur)) candidates.emplace_back(shortName, OneLine(f->Usage()));
        }
      }
      directive = kCompDirectiveNoFileComp;
    }
  } else {
    Command* listFrom = nullptr;
    // The name alone is not enough, because a program may define a "help" of its own with other
    // arguments.
    const bool isHelp = IsLibraryCommand(cmd) && cmd.Name() == "help" && cmd.Parent() == &root;
    if (isHelp) {
      // The arguments of help form a command path from the root. For "help remote a", "remote" is
      // looked up and its children starting with "a" are offered; if part of the path is not
      // found, nothing is listed.
      Found topic = Find(root, parsed.positional);
      if (topic.rest.empty()) listFrom = topic.cmd;
    } else if (parsed.positional.empty() && !afterDash) {
      listFrom = &cmd;
    }
    if (listFrom != nullptr) {
      for (Command* child : AvailableChildrenSorted(*listFrom)) {
        if (child->Name().starts_with(cur)) candidates.emplace_back(child->Name(), OneLine(child->Short));
      }
    }
    // A negative maximum means no upper limit. The current word is not among the positional ones,
    // hence >=: with a maximum of 1, file names are allowed while 0 arguments precede it and
    // suppressed once 1 does.
    int64_t max = cmd.Args.MaxArgs();
    if (!candidates.empty() || !cmd.Runnable() || isHelp ||
        (max >= 0 && static_cast<int64_t>(parsed.positional.size()) >= max)) {
      directive = kCompDirectiveNoFileComp;
    }
  }

  std::string text;
  for (const auto& [name, description] : candidates) {
    text += name;
    if (!description.empty()) text += "\t" + description;
    text += "\n";
  }
  // Written even without candidates, when the whole reply is ":0" or ":1". It must stay last, as
  // the scripts look for it in the last line only.
  text += ":" + std::to_string(directive) + "\n";
  out(text);
}

// Builds a "completion" group with one subcommand per shell and hands it to root. Marking a
// command and adding children to it must come before its std::move, which leaves the pointer
// empty.
void Runner::AddCompletionCommand(Command& root) {
  const std::string program(root.Name());
  auto group = std::make_unique<Command>(CommandSpec{
      .Use = "completion",
      .Short = "Generate the autocompletion script for the specified shell",
      .Long = "Generate the autocompletion script for " + program +
              " for the specified shell.\nSee each subcommand's help for how to load the script.",
  });
  SetLibraryCommand(*group);

  // The table is static and shared by all calls, so it keeps placeholders instead of a program
  // name.
  static const ShellSpec kShells[] = {
      {"bash", "bash", BashCompletionScript, "\tsource <(@PROG@ completion bash)",
       "To load completions for every new session, add that line to your ~/.bashrc."},
      {"zsh", "zsh", ZshCompletionScript, "\tsource <(@PROG@ completion zsh)",
       "Shell completion must be enabled first (autoload -U compinit; compinit in your\n"
       "~/.zshrc). To load completions for every new session, save the script as\n"
       "\"_@FN@\" in a directory of your $fpath:\n\n"
       "\t@PROG@ completion zsh > \"${fpath[1]}/_@FN@\""},
      {"fish", "fish", FishCompletionScript, "\t@PROG@ completion fish | source",
       "To load completions for every new session:\n\n"
       "\t@PROG@ completion fish > ~/.config/fish/completions/@PROG@.fish"},
      {"powershell", "PowerShell", PowerShellCompletionScript,
       "\t@PROG@ completion powershell | Out-String | Invoke-Expression",
       "To load completions for every new session, add that line to your PowerShell profile."},
  };
  for (const ShellSpec& shell : kShells) {
    // The function pointer is captured by value, and the script is generated when the subcommand
    // runs, from the root's name at that time.
    auto make = shell.script;
    auto sub = std::make_unique<Command>(CommandSpec{
        .Use = shell.name,
        .Short = std::string("Generate the autocompletion script for ") + shell.name,
        .Long = Fill(std::string("Generate the autocompletion script for ") + shell.title +
                         ".\n\nTo load completions in your current shell session:\n\n" + shell.loadNow +
                         "\n\n" + shell.loadAlways,
                     program),
        .Args = NoArgs(),
        .RunE = [make](Command& cmd, const std::vector<std::string>&) -> base::Result<> {
          cmd.OutOrStdout()(make(cmd.Root().Name()));
          return base::Ok();
        },
        .DisableFlagsInUseLine = true,
    });
    SetLibraryCommand(*sub);
    group->AddCommand(std::move(sub));
  }
  root.AddCommand(std::move(group));
}

}  // namespace cli
