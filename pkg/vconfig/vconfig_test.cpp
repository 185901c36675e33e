/*
 * Checks how the configuration records turn into JSON and back, and what their helper functions
 * return. The golden test sets a few fields on several records and pairs them, along with
 * untouched ones, with the expected text, which shows the keys that vanish when unset and those
 * written regardless. The other tests decode JSON to examine optional fields and error messages,
 * count custom entries, copy out the AI settings and list the configuration subdirectories. Each
 * test builds its own data; only the subdirectory test replaces the log sink, and it puts the old
 * one back.
 */
#include "pkg/vconfig/vconfig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/log.h"
#include "pkg/testutil/golden.h"

namespace vconfig {
namespace {

using testutil::CheckGolden;
using testutil::G;

TEST(ConfigRecordsTest, GoldenJson) {
  SettingsType settings;
  settings.AppClear = true;
  settings.TermFontSize = 12.5;
  settings.TermLocalShellOpts = {"-l"};
  settings.TermScrollback = 0;  // set to zero: written
  // An explicit false is written too, while the untouched record gives "{}", so the output
  // separates "set to false" from "not set".
  settings.TermCopyOnSelect = false;
  settings.ConnLocalHostnameDisplay = "";
  settings.WindowMaxTabCacheSize = 10;
  settings.BrelkoGoPath = "/go";

  ConnKeywords kw;
  kw.ConnKuvEnabled = false;
  kw.DisplayOrder = 1.5f;
  // Inserted with B first, yet the expected text has A before B: the map's entries come out sorted
  // by key, not in insertion order.
  kw.CmdEnv = {{"B", "2"}, {"A", "1"}};
  kw.CmdInitScriptSh = "echo hi";
  kw.SshUser = "me";
  kw.SshIdentityFile = {"~/.ssh/id"};
  kw.SshPasswordSecretName = "pw-secret";

  // The "blockdef" key is written as {} even though nothing sets it here, whereas unset fields
  // such as the label disappear from the empty widget.
  WidgetConfigType widget;
  widget.Label = "Files";
  widget.Workspaces = {"w1"};

  WebBookmark bookmark;
  bookmark.Title = "t";

  BackgroundConfigType bg;
  bg.BgOpacity = 0.5;

  // Every colour key is expected in the output, set or not, so a theme with two colours still
  // lists all the others as empty strings.
  TermThemeType theme;
  theme.BrightBlack = "#111";
  theme.SelectionBackground = "#222";

  AIModeConfigType mode;
  mode.DisplayName = "Fast";
  mode.Provider = "openai";
  mode.Capabilities = {"tools"};
  mode.VornAIPremium = true;

  // In a full record an unset map or list is written as null rather than dropped, while the nested
  // settings record is written as {}.
  FullConfigType full;
  full.Bookmarks = std::map<std::string, WebBookmark>{{"b", WebBookmark{"https://x.test"}}};
  full.ConfigErrors = std::vector<ConfigError>{{"settings.json", "bad"}};
  full.Version = "1.2";

  AIModeConfigUpdate update;
  // An entry holding a default mode still yields {"display:name":""}, because that key is written
  // regardless; without the map, "configs" itself is null.
  update.Configs = std::map<std::string, AIModeConfigType>{{"m", AIModeConfigType{}}};

  CheckGolden({
      G("empty settings", SettingsType{}, "{}"),
      G("settings", settings,
        R"({"app:*":true,"term:fontsize":12.5,"term:localshellopts":["-l"],"term:scrollback":0,)"
        R"("term:copyonselect":false,"window:maxtabcachesize":10,"conn:localhostdisplayname":"",)"
        R"("brelko:gopath":"/go"})"),
      G("empty keywords", ConnKeywords{}, "{}"),
      G("keywords", kw,
        R"({"conn:kuvenabled":false,"display:order":1.5,"cmd:env":{"A":"1","B":"2"},)"
        R"("cmd:initscript.sh":"echo hi","ssh:user":"me","ssh:identityfile":["~/.ssh/id"],)"
        R"("ssh:passwordsecretname":"pw-secret"})"),
      G("empty widget", WidgetConfigType{}, R"({"blockdef":{}})"),
      G("widget", widget, R"({"label":"Files","workspaces":["w1"],"blockdef":{}})"),
      G("empty bookmark", WebBookmark{}, R"({"url":""})"),
      G("bookmark", bookmark, R"({"url":"","title":"t"})"),
      G("mimetype", MimeTypeConfigType{}, R"({"icon":"","color":""})"),
      G("background", bg, R"({"bg:opacity":0.5,"display:name":""})"),
      G("theme", theme,
        R"({"display:name":"","display:order":0,"black":"","red":"","green":"","yellow":"",)"
        R"("blue":"","magenta":"","cyan":"","white":"","brightBlack":"#111","brightRed":"",)"
        R"("brightGreen":"","brightYellow":"","brightBlue":"","brightMagenta":"","brightCyan":"",)"
        R"("brightWhite":"","gray":"","cmdtext":"","foreground":"","selectionBackground":"#222",)"
        R"("background":"","cursor":""})"),
      G("ai mode", mode,
        R"({"display:name":"Fast","ai:provider":"openai","ai:capabilities":["tools"],"vornai:premium":true})"),
      G("empty ai mode update", AIModeConfigUpdate{}, R"({"configs":null})"),
      G("ai mode update", update, R"({"configs":{"m":{"display:name":""}}})"),
      G("config error", ConfigError{}, R"({"file":"","err":""})"),
      G("empty full config", FullConfigType{},
        R"({"settings":{},"mimetypes":null,"defaultwidgets":null,"widgets":null,"presets":null,)"
        R"("backgrounds":null,"termthemes":null,"connections":null,"bookmarks":null,"vornai":null,)"
        R"("configerrors":null,"version":"","buildtime":""})"),
      G("full config", full,
        R"({"settings":{},"mimetypes":null,"defaultwidgets":null,"widgets":null,"presets":null,)"
        R"("backgrounds":null,"termthemes":null,"connections":null,)"
        R"("bookmarks":{"b":{"url":"https://x.test"}},"vornai":null,)"
        R"("configerrors":[{"file":"settings.json","err":"bad"}],"version":"1.2","buildtime":""})"),
  });
}

// A missing key leaves the optional empty, while an explicit false fills it with false. Code that
// tested only the value would confuse the two cases.
TEST(ConfigRecordsTest, OptionalSettingTellsUnsetFromFalse) {
  auto unset = json::Unmarshal<ConnKeywords>("{}");
  ASSERT_TRUE(unset);
  EXPECT_FALSE(unset->ConnKuvEnabled.has_value());
  auto off = json::Unmarshal<ConnKeywords>(R"({"conn:kuvenabled":false})");
  ASSERT_TRUE(off);
  ASSERT_TRUE(off->ConnKuvEnabled.has_value());
  EXPECT_FALSE(*off->ConnKuvEnabled);
}

// A string where a number belongs fails the whole decode. The message must hold the path to the
// value: the dot joins the outer key "settings" to the inner key "term:fontsize", whose colon is
// part of its name.
TEST(ConfigRecordsTest, WrongKindNamesTheKey) {
  auto r = json::Unmarshal<FullConfigType>(R"({"settings":{"term:fontsize":"big"}})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("settings.term:fontsize"), std::string::npos) << r.error().message();
}

// The counts are first taken on a default record, whose maps are unset, and must be 0 there. After
// that each map holds exactly one entry that counts as custom.
TEST(ConfigCountsTest, CountCustomEntries) {
  FullConfigType c;
  EXPECT_EQ(c.CountCustomWidgets(), 0);
  EXPECT_EQ(c.CountCustomAIPresets(), 0);
  EXPECT_EQ(c.CountCustomAIModes(), 0);

  c.Widgets = std::map<std::string, WidgetConfigType>{{"defwidget@terminal", {}}, {"mywidget", {}}};
  // Of these five presets only "ai@mine" is expected to count: "ai@global" and "ai@vorn" are
  // excluded despite their prefix, and "other" and "bg@x" are not AI presets.
  c.Presets = std::map<std::string, vornobj::MetaMapType>{
      {"ai@global", {}}, {"ai@vorn", {}}, {"ai@mine", {}}, {"other", {}}, {"bg@x", {}}};
  c.VornAIModes = std::map<std::string, AIModeConfigType>{{"vornai@quick", {}}, {"mymode", {}}};
  EXPECT_EQ(c.CountCustomWidgets(), 1);
  EXPECT_EQ(c.CountCustomAIPresets(), 1);
  EXPECT_EQ(c.CountCustomAIModes(), 1);
}

// The terminal font size is set as a decoy and must be absent from the result. The comparison is
// on exact text, so key order matters as well: the token precedes the model although it is
// assigned after it.
TEST(ConfigCountsTest, GetAiSettingsCopiesTheAiValuesOnly) {
  SettingsType s;
  s.AiClear = true;
  s.AiModel = "m";
  s.AiApiToken = "tok";
  s.AiMaxTokens = 100;
  s.AiFixedFontSize = 11;
  s.TermFontSize = 14;
  EXPECT_EQ(json::Marshal(s.GetAiSettings()),
            R"({"ai:*":true,"ai:apitoken":"tok","ai:model":"m","ai:maxtokens":100,"ai:fixedfontsize":11})");
}

TEST(ConfigSubdirsTest, ListsTheFieldsWithAConfigDirectoryInOrder) {
  std::vector<std::string> lines;
  base::LogSink prev = base::SetLogSink([&](std::string_view line) { lines.emplace_back(line); });
  std::vector<std::string> dirs = GetConfigSubdirs();
  // The old sink is restored before any check runs. The temporary one refers to the local vector,
  // and a failing ASSERT returns from the test at once, which would otherwise leave a dangling
  // reference installed.
  base::SetLogSink(prev);

  EXPECT_EQ(dirs, (std::vector<std::string>{"mimetypes", "defaultwidgets", "widgets", "presets",
                                            "backgrounds", "termthemes", "connections", "bookmarks",
                                            "vornai"}));
  ASSERT_EQ(lines.size(), 1u);
  // Searching for the text instead of comparing the whole line tolerates whatever the logger puts
  // in front of it.
  EXPECT_NE(lines[0].find("subdirs: [mimetypes defaultwidgets widgets presets backgrounds termthemes "
                          "connections bookmarks vornai]\n"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace vconfig
