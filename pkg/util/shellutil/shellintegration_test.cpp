// The start-up files run in the real shells, started the way the host starts
// them, in a pseudo-terminal: what reaches the terminal is compared with the
// notices the host expects.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/shellutil/shelltest.h"
#include "pkg/util/shellutil/shellutil.h"

namespace shellutil {
namespace {

using shelltest::Notices;
using shelltest::PtySession;
using shelltest::TempDir;
using shelltest::WriteFile;
using Tags = std::vector<std::string>;

// Stands in for the real kuv: `token` answers with an assignment in the
// shell's syntax, so the test sees that its output was evaluated; every call
// is recorded.
constexpr std::string_view kStubKuv = R"(#!/bin/sh
echo "$*" >> "$HOME/kuv-calls"
if [ "$1" = token ]; then
  case "$3" in
    bash|zsh) echo "export KUV_STUB_TOKEN='$2'" ;;
    fish) echo "set -gx KUV_STUB_TOKEN '$2'" ;;
  esac
fi
)";

enum class Shell { kBash, kZsh, kZshLogin, kFish };

struct ShellInfo {
  Shell shell;
  std::string name;  // the metadata's "shell"
  std::string program;
};

const ShellInfo kShells[] = {
    {Shell::kBash, "bash", "bash"},
    {Shell::kZsh, "zsh", "zsh"},
    {Shell::kZshLogin, "zsh", "zsh"},
    {Shell::kFish, "fish", "fish"},
};

std::string Label(Shell s) {
  switch (s) {
    case Shell::kBash: return "bash -i";
    case Shell::kZsh: return "zsh -i";
    case Shell::kZshLogin: return "zsh -il";
    case Shell::kFish: return "fish";
  }
  return "";
}

// A data directory with the installed start-up files, the stub kuv in its
// executable directory, and a home directory with quiet user start-up files.
class ShellIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = tmp_.path() + "/home";
    data_ = tmp_.path() + "/data";
    bin_ = data_ + "/bin";
    WriteFile(bin_ + "/kuv", kStubKuv, 0755);
    auto r = InitRcFiles(data_, bin_);
    ASSERT_TRUE(r.ok()) << r.error().message();
    WriteFile(home_ + "/.bash_profile", "PS1='$ '\nexport KUV_USER_RC=bash_profile\n");
    WriteFile(home_ + "/.zshrc", "PROMPT='%# '\nexport KUV_USER_RC=zshrc\n");
    WriteFile(home_ + "/.zlogin", "export KUV_USER_LOGIN=zlogin\n");
    WriteFile(home_ + "/.config/fish/config.fish",
              "set -g fish_greeting ''\n"
              "function fish_prompt; echo -n '> '; end\n"
              "function fish_title; end\n"
              "set -gx KUV_USER_RC config.fish\n");
    std::filesystem::create_directories(home_ + "/a b#1");
  }

  // Starts the shell as the host does; extraEnv adds to or replaces the
  // base environment.
  std::unique_ptr<PtySession> Start(const ShellInfo& info, std::map<std::string, std::string> extraEnv = {},
                                    const std::string& cwd = "") {
    const std::string path = shelltest::FindProgram(info.program);
    if (path.empty()) {
      ADD_FAILURE() << info.program << " is not installed (scripts/install-deps installs it)";
      return nullptr;
    }
    std::map<std::string, std::string> env = {
        {"HOME", home_},
        {"PATH", "/usr/bin:/bin"},
        {"TERM", "xterm"},
        {"LANG", "C.UTF-8"},
        {"VORNTERM_SWAPTOKEN", "swap-" + info.program},
    };
    std::vector<std::string> argv = {path};
    switch (info.shell) {
      case Shell::kBash:
        argv.insert(argv.end(), {"--rcfile", data_ + "/shell/bash/.bashrc", "-i"});
        break;
      case Shell::kZsh:
        argv.push_back("-i");
        env["ZDOTDIR"] = data_ + "/shell/zsh";
        break;
      case Shell::kZshLogin:
        argv.push_back("-il");
        env["ZDOTDIR"] = data_ + "/shell/zsh";
        break;
      case Shell::kFish:
        argv.insert(argv.end(), {"--init-command", "source '" + data_ + "/shell/fish/vorn.fish'"});
        break;
    }
    for (auto& [k, v] : extraEnv) env[k] = v;
    auto session = std::make_unique<PtySession>(argv, env, cwd.empty() ? home_ : cwd);
    if (!session->started()) {
      ADD_FAILURE() << "could not start " << path << " in a pseudo-terminal";
      return nullptr;
    }
    return session;
  }

  TempDir tmp_;
  std::string home_, data_, bin_;
};

size_t CountPrompts(const std::string& out) { return shelltest::Count(Notices(out), "A"); }

// Waits for the prompt after the one already counted and returns the notices
// of that step: those after the previous prompt, up to and including the new
// one, without the input-state notices.
Tags Step(PtySession& s, bool zle, const std::string& line) {
  const size_t prompts = CountPrompts(s.output());
  const size_t before = Notices(s.output()).size();
  EXPECT_TRUE(s.WaitForLineEditor());
  if (zle && !line.empty()) {
    // Pasted first (zle redraws for every typed character, slow for long
    // lines), entered once the line editor has seen it.
    s.Send("\x1b[200~" + line + "\x1b[201~");
    EXPECT_TRUE(s.WaitFor([&](const std::string& out) {
      Tags tags = Notices(out);
      return tags.size() > before && tags.back() == "I:false";
    })) << "no I:false for " << line;
    s.Send("\r");
  } else {
    s.Send(line + "\r");
  }
  EXPECT_TRUE(s.WaitFor([&](const std::string& out) { return CountPrompts(out) > prompts; }))
      << "no prompt after " << line << "\n" << s.output();
  Tags tags = Notices(s.output());
  Tags step(tags.begin() + static_cast<std::ptrdiff_t>(std::min(before, tags.size())), tags.end());
  return shelltest::Without(step, "I:");
}

// True when every key is found in text, in the given order.
bool KeysInOrder(const std::string& text, const std::vector<std::string>& keys) {
  size_t pos = 0;
  for (const auto& k : keys) {
    pos = text.find("\"" + k + "\":", pos);
    if (pos == std::string::npos) return false;
  }
  return true;
}

TEST_F(ShellIntegrationTest, ShellsReportPromptsCommandsStatusAndDirectory) {
  for (const ShellInfo& info : kShells) {
    SCOPED_TRACE(Label(info.shell));
    auto s = Start(info);
    if (!s) continue;
    const bool zle = info.name == "zsh";
    const bool bash = info.shell == Shell::kBash;
    const std::string url = "7:file://localhost" + home_;
    const std::string subUrl = url + "/a%20b%231";

    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; })) << s->output();
    std::vector<std::string> meta;
    EXPECT_EQ(shelltest::Without(Notices(s->output(), &meta), "I:"), (Tags{"M", url, "A"}));
    ASSERT_EQ(meta.size(), 1u);
    std::vector<std::string> keys = {"shell", "shellversion", "uname", "integration"};
    if (zle) keys.insert(keys.end(), {"omz", "comp"});
    EXPECT_TRUE(KeysInOrder(meta[0], keys)) << meta[0];
    auto m = json::Parse(meta[0]);
    ASSERT_TRUE(m.ok()) << meta[0];
    EXPECT_EQ(m->Find("shell")->AsString(), info.name);
    EXPECT_FALSE(m->Find("shellversion")->AsString().empty());
    EXPECT_FALSE(m->Find("uname")->AsString().empty());
    EXPECT_TRUE(m->Find("integration")->AsBool());
    if (zle) {
      EXPECT_FALSE(m->Find("omz")->AsBool());
      EXPECT_EQ(m->Find("comp")->AsString(), "standard");
    }

    EXPECT_EQ(Step(*s, zle, "false"), bash ? (Tags{"C:false", "D:1", url, "A"}) : (Tags{"C:false", "D:1", "A"}));
    const std::string cd = "cd \"a b#1\"";
    EXPECT_EQ(Step(*s, zle, cd),
              bash ? (Tags{"C:" + cd, "D:0", subUrl, "A"}) : (Tags{"C:" + cd, subUrl, "D:0", "A"}));
    // An empty line is no command: a prompt with the last status again.
    EXPECT_EQ(Step(*s, zle, "false"), bash ? (Tags{"C:false", "D:1", subUrl, "A"}) : (Tags{"C:false", "D:1", "A"}));
    EXPECT_EQ(Step(*s, zle, ""), bash ? (Tags{"D:1", subUrl, "A"}) : (Tags{"D:1", "A"}));

    // The host's environment was evaluated, the swap token removed, the
    // user's files read, and kuv's directory leads PATH.
    const std::string check = info.shell == Shell::kFish
                                  ? "set -q VORNTERM_SWAPTOKEN; or echo \"R:$KUV_STUB_TOKEN:$KUV_USER_RC:$PATH[1]:\""
                                  : "[ -z \"${VORNTERM_SWAPTOKEN+x}\" ] && echo \"R:$KUV_STUB_TOKEN:$KUV_USER_RC:${PATH%%:*}:\"";
    const std::string want = "R:swap-" + info.program + ":" +
                             (bash ? "bash_profile" : zle ? "zshrc" : "config.fish") + ":" + bin_ + ":";
    Step(*s, zle, check);
    EXPECT_NE(s->output().find(want), std::string::npos) << s->output();
    if (info.shell == Shell::kZshLogin) {
      Step(*s, zle, "echo \"L:$KUV_USER_LOGIN:${ZDOTDIR-unset}:\"");
      EXPECT_NE(s->output().find("L:zlogin:unset:"), std::string::npos) << "a login shell gives ZDOTDIR back";
    }
  }
  const std::string calls = shelltest::ReadFile(home_ + "/kuv-calls");
  for (const char* call : {"token swap-bash bash\n", "token swap-zsh zsh\n", "token swap-fish fish\n",
                           "completion fish\n"}) {
    EXPECT_NE(calls.find(call), std::string::npos) << call << " missing from:\n" << calls;
  }
}

TEST_F(ShellIntegrationTest, OverlongCommandIsReportedByItsLength) {
  const std::string line = "echo " + std::string(8188, 'x');
  const std::string atLimit = "echo " + std::string(8187, 'x');
  for (const ShellInfo& info : kShells) {
    if (info.shell == Shell::kZshLogin) continue;
    SCOPED_TRACE(Label(info.shell));
    auto s = Start(info);
    if (!s) continue;
    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; }));
    const bool zle = info.name == "zsh";
    Tags tags = Step(*s, zle, line);
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0], "C:# command too large (8193 bytes)");
    tags = Step(*s, zle, atLimit);
    ASSERT_FALSE(tags.empty());
    // Compared by size and ends: a failure must not print 8 KB lines.
    EXPECT_EQ(tags[0].size(), atLimit.size() + 2);
    EXPECT_TRUE(tags[0].starts_with("C:echo x") && tags[0].ends_with("xxx"));
  }
}

TEST_F(ShellIntegrationTest, WithoutWorkingBase64CommandIsSentBare) {
  WriteFile(bin_ + "/base64", "#!/bin/sh\nexit 1\n", 0755);
  for (const ShellInfo& info : kShells) {
    if (info.shell == Shell::kZshLogin) continue;
    SCOPED_TRACE(Label(info.shell));
    auto s = Start(info);
    if (!s) continue;
    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; }));
    Tags tags = Step(*s, info.name == "zsh", "true");
    ASSERT_FALSE(tags.empty());
    EXPECT_EQ(tags[0], "C");
  }
}

// A directory name cannot end the OSC 7 sequence and put its own sequence on
// the terminal.
TEST_F(ShellIntegrationTest, ControlCharactersInDirectoryAreEncoded) {
  const std::string evil = "evil\x1b]0;pwn\x07\x7f" "dir";
  const std::string dir = home_ + "/" + evil;
  std::filesystem::create_directories(dir);
  for (const ShellInfo& info : kShells) {
    if (info.shell == Shell::kZshLogin) continue;
    SCOPED_TRACE(Label(info.shell));
    auto s = Start(info, {}, dir);
    if (!s) continue;
    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; })) << s->output();
    const std::string want = info.shell == Shell::kFish ? "evil%1B%5D0%3Bpwn%07%7Fdir" : "evil%1B]0%3Bpwn%07%7Fdir";
    const Tags tags = Notices(s->output());
    ASSERT_GE(tags.size(), 2u);
    EXPECT_EQ(tags[1], "7:file://localhost" + home_ + "/" + want);
  }
}

// Inside tmux or screen nothing is sent, except bash's notice that its
// integration is off.
TEST_F(ShellIntegrationTest, BlockedShellsAndBashWithoutHooks) {
  struct Case {
    std::string label;
    Shell shell;
    std::map<std::string, std::string> env;
    std::string bashProfileExtra;
    Tags want;
    bool withoutPreexecScript = false;
  };
  const Tags off = {"M:integration-off"};
  const Case kCases[] = {
      {"bash in tmux", Shell::kBash, {{"TMUX", "/tmp/tmux-0/default,1,0"}}, "", {}},
      {"bash in screen", Shell::kBash, {{"TERM", "screen-256color"}}, "", {}},
      {"bash with STY", Shell::kBash, {{"STY", "123.pts-0"}}, "", {}},
      {"bash with extdebug", Shell::kBash, {}, "shopt -s extdebug\n", off},
      {"bash with extdebug in tmux", Shell::kBash, {{"TMUX", "x"}}, "shopt -s extdebug\n", off},
      {"bash with an empty TMUX", Shell::kBash, {{"TMUX", ""}}, "", {"M", "7", "A"}},
      {"bash without bash_preexec.sh", Shell::kBash, {}, "", off, true},
      {"bash without bash_preexec.sh in tmux", Shell::kBash, {{"TMUX", "x"}}, "", off, true},
      {"zsh in tmux", Shell::kZsh, {{"TMUX", "x"}}, "", {}},
      {"zsh in screen", Shell::kZsh, {{"TERM", "screen"}}, "", {}},
      {"fish with an empty TMUX", Shell::kFish, {{"TMUX", ""}}, "", {}},
      {"fish with STY", Shell::kFish, {{"STY", "1"}}, "", {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteFile(home_ + "/.bash_profile", "PS1='$ '\n" + c.bashProfileExtra);
    if (c.withoutPreexecScript) std::filesystem::remove(data_ + "/shell/bash/bash_preexec.sh");
    const ShellInfo& info = *std::find_if(std::begin(kShells), std::end(kShells),
                                          [&](const ShellInfo& i) { return i.shell == c.shell; });
    auto s = Start(info, c.env);
    if (!s) continue;
    // Once the shell has run a command, its start-up is over.
    s->Send(c.shell == Shell::kFish ? "echo marker-(math 6 \\* 7)\r" : "echo marker-$((6*7))\r");
    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return out.find("marker-42") != std::string::npos; }))
        << s->output();
    std::vector<std::string> meta;
    Tags got = Notices(s->output(), &meta);
    for (auto& t : got) {
      if (t.starts_with("7:")) t = "7";
    }
    if (c.want == off) {
      ASSERT_EQ(meta.size(), 1u);
      EXPECT_EQ(meta[0], R"({"integration":false})");
      EXPECT_EQ(got, Tags{"M"});
    } else if (c.want.empty()) {
      EXPECT_EQ(got, Tags{});
    } else {
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(Tags(got.begin(), got.begin() + 3), c.want);
    }
    if (c.withoutPreexecScript) {
      ASSERT_TRUE(InitRcFiles(data_, bin_).ok());
    }
  }
}

// Strict options in the user's files do not break the notices.
TEST_F(ShellIntegrationTest, UserNounsetKeepsNoticesWorking) {
  WriteFile(home_ + "/.bash_profile", "PS1='$ '\nset -u\n");
  WriteFile(home_ + "/.zshrc", "PROMPT='%# '\nsetopt nounset ksh_arrays sh_word_split\n");
  for (const ShellInfo& info : {kShells[0], kShells[1]}) {
    SCOPED_TRACE(Label(info.shell));
    auto s = Start(info);
    if (!s) continue;
    ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; })) << s->output();
    EXPECT_EQ(shelltest::Without(Notices(s->output()), "I:"), (Tags{"M", "7:file://localhost" + home_, "A"}));
    const bool zle = info.name == "zsh";
    EXPECT_EQ(Step(*s, zle, "cd /"), zle ? (Tags{"C:cd /", "7:file://localhost/", "D:0", "A"})
                                         : (Tags{"C:cd /", "D:0", "7:file://localhost/", "A"}));
    EXPECT_EQ(s->output().find("parameter not set"), std::string::npos);
    EXPECT_EQ(s->output().find("unbound variable"), std::string::npos);
  }
}

// A user ~/.zshenv that moves ZDOTDIR makes zsh read the user's files from
// there; the integration still arrives.
TEST_F(ShellIntegrationTest, ZshWhoseUserEnvMovesZdotdirStillIntegrates) {
  const std::string userZdot = home_ + "/zdot";
  WriteFile(home_ + "/.zshenv", "export ZDOTDIR=\"$HOME/zdot\"\n");
  WriteFile(userZdot + "/.zshrc", "PROMPT='%# '\nexport KUV_USER_RC=zdot-zshrc\n");
  auto s = Start(kShells[1]);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; })) << s->output();
  EXPECT_EQ(shelltest::Without(Notices(s->output()), "I:"), (Tags{"M", "7:file://localhost" + home_, "A"}));
  EXPECT_EQ(Step(*s, true, "echo \"Z:$KUV_USER_RC:$KUV_STUB_TOKEN:\""),
            (Tags{"C:echo \"Z:$KUV_USER_RC:$KUV_STUB_TOKEN:\"", "D:0", "A"}));
  EXPECT_NE(s->output().find("Z:zdot-zshrc:swap-zsh:"), std::string::npos) << s->output();
}

TEST_F(ShellIntegrationTest, ZshReportsWhenTheEditBufferEmptiesAndFills) {
  auto s = Start(kShells[1]);
  ASSERT_NE(s, nullptr);
  ASSERT_TRUE(s->WaitFor([](const std::string& out) { return CountPrompts(out) >= 1; }));
  Step(*s, true, "true");
  Step(*s, true, "");
  Step(*s, true, "true");
  // Typing sends I:false before the command; the new, empty line sends I:true.
  auto inputs = [](const std::string& out) {
    Tags got;
    for (const auto& t : Notices(out)) {
      if (t.starts_with("I:") || t.starts_with("C")) got.push_back(t);
    }
    return got;
  };
  const Tags want = {"I:false", "C:true", "I:true", "I:false", "C:true", "I:true"};
  EXPECT_TRUE(s->WaitFor([&](const std::string& out) { return inputs(out).size() >= want.size(); }));
  EXPECT_EQ(inputs(s->output()), want);
}

}  // namespace
}  // namespace shellutil
