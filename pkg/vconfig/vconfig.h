// Configuration records: the user's configuration as the host keeps it and
// sends it (the reply of "getfullconfig"), the per-connection keywords inside
// "connconnect", and the AI modes. This system reads no configuration file;
// these records are RPC payloads only.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional. A
// std::optional scalar tells "not set" (key absent) from a set false, zero or
// "" (written). A nested record held by value is always written. A map or list
// without the mark is a std::optional and is written as null when absent.
// Keys a record does not declare are ignored when reading.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/vornobj/metamap.h"
#include "pkg/vornobj/vornobj.h"

namespace vconfig {

// Declared ahead because SettingsType::GetAiSettings names it as its return type before the record
// is defined. A declaration may return an incomplete type by value; code that defines or calls the
// method needs the full definition further down.
struct AiSettingsType;

// The user's settings: a flat record whose keys are "namespace:name"; every
// key is omitted when empty. A "namespace:*" key is that namespace's clear
// flag (field <Namespace>Clear).
struct SettingsType {
  // A plain bool with the omit mark is only ever written as true. An "app:*" of false that was
  // read in is gone when the record is written again, which is the same as never having been set.
  bool AppClear = false;
  std::string AppGlobalHotkey;
  bool AppDismissArchitectureWarning = false;
  std::string AppDefaultNewBlock;
  // Optional so that false survives a round trip: unset writes nothing, while a set false writes
  // the key with false. Turning it into a plain bool would merge the two, and a choice of "off"
  // would look like no choice at all.
  std::optional<bool> AppShowOverlayBlockNums;
  std::optional<bool> AppCtrlVPaste;
  std::optional<bool> AppConfirmQuit;
  bool AppHideAiButton = false;
  bool AppDisableCtrlShiftArrows = false;
  bool AppDisableCtrlShiftDisplay = false;
  // The record itself does not check the text against the listed values; code that reads the field
  // has to cope with others, and with "" for a key that was not set.
  std::string AppFocusFollowsCursor;  // "off", "on" or "term"
  std::string AppTabBar;              // "top" or "left"

  // This namespace has no clear flag, and neither have "vornai", "editor", "markdown", "preview"
  // and "tab".
  bool FeatureVornAppBuilder = false;

  // The fourteen fields from here to AiFixedFontSize have twins of the same name and type in
  // AiSettingsType, and GetAiSettings copies them one by one. A field added here needs a twin
  // there, a line in the copy and a row in both field tables; the compiler reports none of these
  // when they are left out.
  bool AiClear = false;
  std::string AiPreset;
  std::string AiApiType;
  std::string AiBaseURL;
  std::string AiApiToken;
  std::string AiName;
  std::string AiModel;
  std::string AiOrgID;
  // The field name breaks the Ai prefix of its neighbours, but this does not show in the JSON: the
  // written key is the string given in JsonFields, "ai:apiversion". A field can therefore be
  // renamed freely, whereas a changed key string changes the payload.
  std::string AIApiVersion;
  // A double holds whole numbers exactly up to 2^53 (9007199254740992), and it also accepts
  // fractions, so code that needs an integer has to convert. A 0 is the same as not set and is not
  // written.
  double AiMaxTokens = 0;
  double AiTimeoutMs = 0;
  std::string AiProxyUrl;
  double AiFontSize = 0;
  double AiFixedFontSize = 0;

  // The "vornai:" settings are a namespace of their own: GetAiSettings does not copy them, and the
  // "ai:*" flag does not belong to them.
  bool VornAIShowCloudModes = false;
  std::string VornAIDefaultMode;

  bool TermClear = false;
  // A plain number, so 0 stands for "not set" and leaves the key out. Compare TermTransparency
  // below: it is optional, and a set 0 is written as "term:transparency": 0.
  double TermFontSize = 0;
  std::string TermFontFamily;
  std::string TermTheme;
  bool TermDisableWebGl = false;
  std::string TermLocalShellPath;
  // A list without std::optional has no separate "not set" state: a key given as [] reads as an
  // empty list and is left out on writing, just like a missing key.
  std::vector<std::string> TermLocalShellOpts;
  std::string TermGitBashPath;
  // Optional because 0 is a value of its own here: a set 0 is written, an unset field is not. Test
  // has_value() before using it, since taking the value of an empty optional with * is undefined
  // behaviour.
  std::optional<int64_t> TermScrollback;
  std::optional<bool> TermCopyOnSelect;
  std::optional<double> TermTransparency;
  std::optional<bool> TermAllowBracketedPaste;
  std::optional<bool> TermShiftEnterNewline;
  std::optional<bool> TermMacOptionIsMeta;
  std::string TermCursor;
  std::optional<bool> TermCursorBlink;
  std::optional<bool> TermBellSound;
  std::optional<bool> TermBellIndicator;
  std::string TermOsc52;  // "focus" or "always"
  // ConnKeywords has the same key with the same three states, so both the settings and a single
  // connection can leave it open, ask for it or refuse it.
  std::optional<bool> TermDurable;
  bool TermShowSplitButtons = false;
  std::optional<bool> TermTrimTrailingWhitespace;

  // No editor setting is optional: false or 0 in this group is indistinguishable from a key that
  // was never given.
  bool EditorMinimapEnabled = false;
  bool EditorStickyScrollEnabled = false;
  bool EditorWordWrap = false;
  double EditorFontSize = 0;
  bool EditorInlineDiff = false;

  bool WebClear = false;
  bool WebOpenLinksInternally = false;
  std::string WebDefaultUrl;
  std::string WebDefaultSearch;

  bool AutoUpdateClear = false;
  bool AutoUpdateEnabled = false;
  // The unit is part of the key, "autoupdate:intervalms": one hour is 3600000. A 0 is left out of
  // the JSON and so cannot be told from an interval that was not set.
  double AutoUpdateIntervalMs = 0;
  bool AutoUpdateInstallOnQuit = false;
  std::string AutoUpdateChannel;

  double MarkdownFontSize = 0;
  double MarkdownFixedFontSize = 0;

  // Unset and false differ here, so code that reads it must decide on a default of its own for the
  // unset state and not treat the optional's truth value as the setting: an optional holding false
  // still converts to true in a condition.
  std::optional<bool> PreviewShowHiddenFiles;
  std::string PreviewDefaultSort;  // "name" or "modtime"

  std::string TabPreset;
  bool TabConfirmClose = false;
  std::string TabBackground;

  bool WidgetClear = false;
  std::optional<bool> WidgetShowHelp;

  bool WindowClear = false;
  bool WindowFullscreenOnLaunch = false;
  bool WindowTransparent = false;
  bool WindowBlur = false;
  // Optional since 0 is a meaningful opacity: a set 0.0 is written and reaches the receiver, while
  // an unset field leaves the choice to it. The record does not limit the range.
  std::optional<double> WindowOpacity;
  std::string WindowBgColor;
  bool WindowReducedMotion = false;
  // A gap of 0 is a real choice and is written as "window:tilegapsize": 0; an unset field writes
  // no key.
  std::optional<int64_t> WindowTileGapSize;
  bool WindowShowMenuBar = false;
  bool WindowNativeTitleBar = false;
  bool WindowDisableHardwareAcceleration = false;
  // Plain, unlike the optional numbers around it: 0 means the same as not set. A record read from
  // "window:maxtabcachesize": 0 is written back without the key, whereas a WindowTileGapSize of 0
  // is kept.
  int64_t WindowMaxTabCacheSize = 0;
  std::optional<double> WindowMagnifiedBlockOpacity;
  std::optional<double> WindowMagnifiedBlockSize;
  std::optional<int64_t> WindowMagnifiedBlockBlurPrimaryPx;
  std::optional<int64_t> WindowMagnifiedBlockBlurSecondaryPx;
  bool WindowConfirmClose = false;
  bool WindowSaveLastWindow = false;
  std::string WindowDimensions;
  std::optional<double> WindowZoom;

  bool TelemetryClear = false;
  // False is the default and is not written, so the receiver sees the same JSON for "switched off"
  // and "never set" and can rely only on true being explicit.
  bool TelemetryEnabled = false;

  bool ConnClear = false;
  std::optional<bool> ConnAskBeforeKuvInstall;
  // A plain bool here but a std::optional in ConnKeywords under the same key. Here false and not
  // set are one state; there a connection can say false explicitly.
  bool ConnKuvEnabled = false;
  // The only optional string among the settings: a set "" is written and differs from an unset
  // name. The key is "conn:localhostdisplayname", with its words in another order than in the
  // field name, so search for the key string when following this value.
  std::optional<std::string> ConnLocalHostnameDisplay;

  bool DebugClear = false;
  // Optional, so a port of 0 can be given and is written; the unset state is the one that writes
  // no key.
  std::optional<int64_t> DebugPprofPort;
  std::optional<int64_t> DebugPprofMemProfileRate;
  bool DebugWebGlStatus = false;

  bool BrelkoClear = false;
  std::string BrelkoScaffoldPath;
  std::string BrelkoSdkReplacePath;
  std::string BrelkoSdkVersion;
  std::string BrelkoGoPath;

  // The table ties each key to its member. A member without a row here is left out of the JSON
  // without any complaint from the compiler, so a new setting needs both. Keep the rows in the
  // order of the members, since the row order is the order of the keys in the output. The member
  // pointers can name S's fields because the class is complete inside a member function's body.
  static constexpr auto JsonFields() {
    using S = SettingsType;
    // Each row below carries this mark and each member starts out empty, so a default-made record
    // is written as {}. A row without the mark would put its key into every payload.
    constexpr unsigned o = json::kOmitEmpty;
    // A misspelt key still compiles. Since unknown keys are ignored on reading, the real key would
    // then be dropped and the member would keep its default without an error.
    return json::Fields(
        json::Field("app:*", &S::AppClear, o),
        json::Field("app:globalhotkey", &S::AppGlobalHotkey, o),
        json::Field("app:dismissarchitecturewarning", &S::AppDismissArchitectureWarning, o),
        json::Field("app:defaultnewblock", &S::AppDefaultNewBlock, o),
        json::Field("app:showoverlayblocknums", &S::AppShowOverlayBlockNums, o),
        json::Field("app:ctrlvpaste", &S::AppCtrlVPaste, o),
        json::Field("app:confirmquit", &S::AppConfirmQuit, o),
        json::Field("app:hideaibutton", &S::AppHideAiButton, o),
        json::Field("app:disablectrlshiftarrows", &S::AppDisableCtrlShiftArrows, o),
        json::Field("app:disablectrlshiftdisplay", &S::AppDisableCtrlShiftDisplay, o),
        json::Field("app:focusfollowscursor", &S::AppFocusFollowsCursor, o),
        json::Field("app:tabbar", &S::AppTabBar, o),
        json::Field("feature:vornappbuilder", &S::FeatureVornAppBuilder, o),
        json::Field("ai:*", &S::AiClear, o),
        json::Field("ai:preset", &S::AiPreset, o),
        json::Field("ai:apitype", &S::AiApiType, o),
        json::Field("ai:baseurl", &S::AiBaseURL, o),
        json::Field("ai:apitoken", &S::AiApiToken, o),
        json::Field("ai:name", &S::AiName, o),
        json::Field("ai:model", &S::AiModel, o),
        json::Field("ai:orgid", &S::AiOrgID, o),
        json::Field("ai:apiversion", &S::AIApiVersion, o),
        json::Field("ai:maxtokens", &S::AiMaxTokens, o),
        json::Field("ai:timeoutms", &S::AiTimeoutMs, o),
        json::Field("ai:proxyurl", &S::AiProxyUrl, o),
        json::Field("ai:fontsize", &S::AiFontSize, o),
        json::Field("ai:fixedfontsize", &S::AiFixedFontSize, o),
        json::Field("vornai:showcloudmodes", &S::VornAIShowCloudModes, o),
        json::Field("vornai:defaultmode", &S::VornAIDefaultMode, o),
        json::Field("term:*", &S::TermClear, o),
        json::Field("term:fontsize", &S::TermFontSize, o),
        json::Field("term:fontfamily", &S::TermFontFamily, o),
        json::Field("term:theme", &S::TermTheme, o),
        json::Field("term:disablewebgl", &S::TermDisableWebGl, o),
        json::Field("term:localshellpath", &S::TermLocalShellPath, o),
        json::Field("term:localshellopts", &S::TermLocalShellOpts, o),
        json::Field("term:gitbashpath", &S::TermGitBashPath, o),
        json::Field("term:scrollback", &S::TermScrollback, o),
        json::Field("term:copyonselect", &S::TermCopyOnSelect, o),
        json::Field("term:transparency", &S::TermTransparency, o),
        json::Field("term:allowbracketedpaste", &S::TermAllowBracketedPaste, o),
        json::Field("term:shiftenternewline", &S::TermShiftEnterNewline, o),
        json::Field("term:macoptionismeta", &S::TermMacOptionIsMeta, o),
        json::Field("term:cursor", &S::TermCursor, o),
        json::Field("term:cursorblink", &S::TermCursorBlink, o),
        json::Field("term:bellsound", &S::TermBellSound, o),
        json::Field("term:bellindicator", &S::TermBellIndicator, o),
        json::Field("term:osc52", &S::TermOsc52, o),
        json::Field("term:durable", &S::TermDurable, o),
        json::Field("term:showsplitbuttons", &S::TermShowSplitButtons, o),
        json::Field("term:trimtrailingwhitespace", &S::TermTrimTrailingWhitespace, o),
        json::Field("editor:minimapenabled", &S::EditorMinimapEnabled, o),
        json::Field("editor:stickyscrollenabled", &S::EditorStickyScrollEnabled, o),
        json::Field("editor:wordwrap", &S::EditorWordWrap, o),
        json::Field("editor:fontsize", &S::EditorFontSize, o),
        json::Field("editor:inlinediff", &S::EditorInlineDiff, o),
        json::Field("web:*", &S::WebClear, o),
        json::Field("web:openlinksinternally", &S::WebOpenLinksInternally, o),
        json::Field("web:defaulturl", &S::WebDefaultUrl, o),
        json::Field("web:defaultsearch", &S::WebDefaultSearch, o),
        json::Field("autoupdate:*", &S::AutoUpdateClear, o),
        json::Field("autoupdate:enabled", &S::AutoUpdateEnabled, o),
        json::Field("autoupdate:intervalms", &S::AutoUpdateIntervalMs, o),
        json::Field("autoupdate:installonquit", &S::AutoUpdateInstallOnQuit, o),
        json::Field("autoupdate:channel", &S::AutoUpdateChannel, o),
        json::Field("markdown:fontsize", &S::MarkdownFontSize, o),
        json::Field("markdown:fixedfontsize", &S::MarkdownFixedFontSize, o),
        json::Field("preview:showhiddenfiles", &S::PreviewShowHiddenFiles, o),
        json::Field("preview:defaultsort", &S::PreviewDefaultSort, o),
        json::Field("tab:preset", &S::TabPreset, o),
        json::Field("tab:confirmclose", &S::TabConfirmClose, o),
        json::Field("tab:background", &S::TabBackground, o),
        json::Field("widget:*", &S::WidgetClear, o),
        json::Field("widget:showhelp", &S::WidgetShowHelp, o),
        json::Field("window:*", &S::WindowClear, o),
        json::Field("window:fullscreenonlaunch", &S::WindowFullscreenOnLaunch, o),
        json::Field("window:transparent", &S::WindowTransparent, o),
        json::Field("window:blur", &S::WindowBlur, o),
        json::Field("window:opacity", &S::WindowOpacity, o),
        json::Field("window:bgcolor", &S::WindowBgColor, o),
        json::Field("window:reducedmotion", &S::WindowReducedMotion, o),
        json::Field("window:tilegapsize", &S::WindowTileGapSize, o),
        json::Field("window:showmenubar", &S::WindowShowMenuBar, o),
        json::Field("window:nativetitlebar", &S::WindowNativeTitleBar, o),
        json::Field("window:disablehardwareacceleration", &S::WindowDisableHardwareAcceleration, o),
        json::Field("window:maxtabcachesize", &S::WindowMaxTabCacheSize, o),
        json::Field("window:magnifiedblockopacity", &S::WindowMagnifiedBlockOpacity, o),
        json::Field("window:magnifiedblocksize", &S::WindowMagnifiedBlockSize, o),
        json::Field("window:magnifiedblockblurprimarypx", &S::WindowMagnifiedBlockBlurPrimaryPx, o),
        json::Field("window:magnifiedblockblursecondarypx", &S::WindowMagnifiedBlockBlurSecondaryPx, o),
        json::Field("window:confirmclose", &S::WindowConfirmClose, o),
        json::Field("window:savelastwindow", &S::WindowSaveLastWindow, o),
        json::Field("window:dimensions", &S::WindowDimensions, o),
        json::Field("window:zoom", &S::WindowZoom, o),
        json::Field("telemetry:*", &S::TelemetryClear, o),
        json::Field("telemetry:enabled", &S::TelemetryEnabled, o),
        json::Field("conn:*", &S::ConnClear, o),
        json::Field("conn:askbeforekuvinstall", &S::ConnAskBeforeKuvInstall, o),
        json::Field("conn:kuvenabled", &S::ConnKuvEnabled, o),
        json::Field("conn:localhostdisplayname", &S::ConnLocalHostnameDisplay, o),
        json::Field("debug:*", &S::DebugClear, o),
        json::Field("debug:pprofport", &S::DebugPprofPort, o),
        json::Field("debug:pprofmemprofilerate", &S::DebugPprofMemProfileRate, o),
        json::Field("debug:webglstatus", &S::DebugWebGlStatus, o),
        json::Field("brelko:*", &S::BrelkoClear, o),
        json::Field("brelko:scaffoldpath", &S::BrelkoScaffoldPath, o),
        json::Field("brelko:sdkreplacepath", &S::BrelkoSdkReplacePath, o),
        json::Field("brelko:sdkversion", &S::BrelkoSdkVersion, o),
        json::Field("brelko:gopath", &S::BrelkoGoPath, o));
  }

  // The "ai:*" flag and the other "ai:" values; display name and order
  // stay empty.
  AiSettingsType GetAiSettings() const;
};

// The AI part of the settings, plus a display name and order; every key is
// omitted when empty.
struct AiSettingsType {
  // The fields down to AiFixedFontSize mirror SettingsType by name, type and key. The two records
  // are separate values: a change made in a copy from GetAiSettings does not reach the settings it
  // came from.
  bool AiClear = false;
  std::string AiPreset;
  std::string AiApiType;
  std::string AiBaseURL;
  std::string AiApiToken;
  std::string AiName;
  std::string AiModel;
  std::string AiOrgID;
  std::string AIApiVersion;
  double AiMaxTokens = 0;
  double AiTimeoutMs = 0;
  std::string AiProxyUrl;
  double AiFontSize = 0;
  double AiFixedFontSize = 0;
  // SettingsType has no counterpart for this name or the order below, so a record fresh from
  // GetAiSettings writes neither key. Settings that hold just an AiModel of "m" give
  // {"ai:model":"m"}; whoever wants a title has to fill it in afterwards.
  std::string DisplayName;
  double DisplayOrder = 0;

  static constexpr auto JsonFields() {
    using A = AiSettingsType;
    // With the mark on every row, a record with nothing set is written as {}.
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("ai:*", &A::AiClear, o), json::Field("ai:preset", &A::AiPreset, o),
                        json::Field("ai:apitype", &A::AiApiType, o),
                        json::Field("ai:baseurl", &A::AiBaseURL, o),
                        json::Field("ai:apitoken", &A::AiApiToken, o),
                        json::Field("ai:name", &A::AiName, o), json::Field("ai:model", &A::AiModel, o),
                        json::Field("ai:orgid", &A::AiOrgID, o),
                        json::Field("ai:apiversion", &A::AIApiVersion, o),
                        json::Field("ai:maxtokens", &A::AiMaxTokens, o),
                        json::Field("ai:timeoutms", &A::AiTimeoutMs, o),
                        json::Field("ai:proxyurl", &A::AiProxyUrl, o),
                        json::Field("ai:fontsize", &A::AiFontSize, o),
                        json::Field("ai:fixedfontsize", &A::AiFixedFontSize, o),
                        json::Field("display:name", &A::DisplayName, o),
                        json::Field("display:order", &A::DisplayOrder, o));
  }
};

// Per-connection keywords; every key is omitted when empty. The password
// secret name names a stored secret; no record here ever holds a password.
struct ConnKeywords {
  // Optional, unlike its plain namesake in SettingsType, so that a connection has three answers:
  // true, false, or no opinion. A plain bool would turn "no opinion" into false.
  std::optional<bool> ConnKuvEnabled;
  std::optional<bool> ConnAskBeforeKuvInstall;
  std::string ConnKuvPath;
  std::string ConnShellPath;
  std::optional<bool> ConnIgnoreSshConfig;

  std::optional<bool> DisplayHidden;
  // A float, where the other records use double for their order. 1.5 is exact in both, but 0.1 is
  // not: widened to double, the float 0.1 differs from the double 0.1, so do not test the two
  // kinds for equality.
  float DisplayOrder = 0;

  // The only clear flag in this record. Next to it a connection can carry just four terminal
  // settings: font size, font family, theme and durability. Other "term:" keys are unknown to this
  // record and are ignored when read.
  bool TermClear = false;
  double TermFontSize = 0;
  std::string TermFontFamily;
  std::string TermTheme;
  std::optional<bool> TermDurable;

  // Keyed by variable name, so a name occurs once, and the entries are kept sorted by name, not in
  // the order they were given. An empty map leaves the key out, but an entry whose value is ""
  // makes the map non-empty and is kept.
  std::map<std::string, std::string> CmdEnv;
  // This script and the five shell-specific ones below are independent strings. Several can be set
  // at once, and the record gives none of them precedence; an empty one is the same as not set.
  // The specific keys add the shell after a dot, as in "cmd:initscript.bash".
  std::string CmdInitScript;
  std::string CmdInitScriptSh;
  std::string CmdInitScriptBash;
  std::string CmdInitScriptZsh;
  std::string CmdInitScriptPwsh;
  std::string CmdInitScriptFish;

  // The optional "ssh:" strings tell a set "" from an absent key, unlike the "cmd:" scripts above,
  // so test has_value() and not just for emptiness.
  std::optional<std::string> SshUser;
  std::optional<std::string> SshHostName;
  // Text, not a number: port 22 is held as "22". The record neither parses it nor checks its
  // range, so code that needs a number has to convert it and handle text that is not one.
  std::optional<std::string> SshPort;
  // A list can hold several files, and their order is kept. Being a plain vector, it has no "set
  // but empty" state: an empty list writes no key.
  std::vector<std::string> SshIdentityFile;
  std::optional<std::string> SshPasswordSecretName;
  // For this and the other optional "ssh:" switches, unset differs from false. Reading them with
  // value_or(false) would turn "not stated" into a refusal.
  std::optional<bool> SshBatchMode;
  std::optional<bool> SshPubkeyAuthentication;
  std::optional<bool> SshPasswordAuthentication;
  std::optional<bool> SshKbdInteractiveAuthentication;
  // In OpenSSH's option of the same name the order states the preference, so keep the list as
  // given: sorting it would change which method comes first.
  std::vector<std::string> SshPreferredAuthentications;
  std::optional<bool> SshAddKeysToAgent;
  std::optional<std::string> SshIdentityAgent;
  std::optional<bool> SshIdentitiesOnly;
  // As with OpenSSH's ProxyJump, several hosts are hops visited one after the other, so the order
  // is part of the meaning and must survive any copying or merging.
  std::vector<std::string> SshProxyJump;
  std::vector<std::string> SshUserKnownHostsFile;
  std::vector<std::string> SshGlobalKnownHostsFile;

  // Some keys here, such as "term:theme" and "conn:kuvenabled", also occur in SettingsType, and
  // the member behind them can have another type there. When a shared key is renamed, both tables
  // have to change together.
  static constexpr auto JsonFields() {
    using K = ConnKeywords;
    // All rows use the mark, so a connection without any keywords is written as {}.
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("conn:kuvenabled", &K::ConnKuvEnabled, o),
        json::Field("conn:askbeforekuvinstall", &K::ConnAskBeforeKuvInstall, o),
        json::Field("conn:kuvpath", &K::ConnKuvPath, o),
        json::Field("conn:shellpath", &K::ConnShellPath, o),
        json::Field("conn:ignoresshconfig", &K::ConnIgnoreSshConfig, o),
        json::Field("display:hidden", &K::DisplayHidden, o),
        json::Field("display:order", &K::DisplayOrder, o),
        json::Field("term:*", &K::TermClear, o),
        json::Field("term:fontsize", &K::TermFontSize, o),
        json::Field("term:fontfamily", &K::TermFontFamily, o),
        json::Field("term:theme", &K::TermTheme, o),
        json::Field("term:durable", &K::TermDurable, o),
        json::Field("cmd:env", &K::CmdEnv, o),
        json::Field("cmd:initscript", &K::CmdInitScript, o),
        json::Field("cmd:initscript.sh", &K::CmdInitScriptSh, o),
        json::Field("cmd:initscript.bash", &K::CmdInitScriptBash, o),
        json::Field("cmd:initscript.zsh", &K::CmdInitScriptZsh, o),
        json::Field("cmd:initscript.pwsh", &K::CmdInitScriptPwsh, o),
        json::Field("cmd:initscript.fish", &K::CmdInitScriptFish, o),
        json::Field("ssh:user", &K::SshUser, o),
        json::Field("ssh:hostname", &K::SshHostName, o),
        json::Field("ssh:port", &K::SshPort, o),
        json::Field("ssh:identityfile", &K::SshIdentityFile, o),
        json::Field("ssh:passwordsecretname", &K::SshPasswordSecretName, o),
        json::Field("ssh:batchmode", &K::SshBatchMode, o),
        json::Field("ssh:pubkeyauthentication", &K::SshPubkeyAuthentication, o),
        json::Field("ssh:passwordauthentication", &K::SshPasswordAuthentication, o),
        json::Field("ssh:kbdinteractiveauthentication", &K::SshKbdInteractiveAuthentication, o),
        json::Field("ssh:preferredauthentications", &K::SshPreferredAuthentications, o),
        json::Field("ssh:addkeystoagent", &K::SshAddKeysToAgent, o),
        json::Field("ssh:identityagent", &K::SshIdentityAgent, o),
        json::Field("ssh:identitiesonly", &K::SshIdentitiesOnly, o),
        json::Field("ssh:proxyjump", &K::SshProxyJump, o),
        json::Field("ssh:userknownhostsfile", &K::SshUserKnownHostsFile, o),
        json::Field("ssh:globalknownhostsfile", &K::SshGlobalKnownHostsFile, o));
  }
};

// A launcher widget. The block definition is always written ({} when empty).
struct WidgetConfigType {
  // A double lets an entry be placed between two others without renumbering: 1.5 goes between 1
  // and 2. An order of 0 is not written and equals no order given.
  double DisplayOrder = 0;
  // Plain here, optional in ConnKeywords: for a widget, false and not set are the same.
  bool DisplayHidden = false;
  std::string Icon;
  std::string Color;
  std::string Label;
  std::string Description;
  // An empty list and a missing key are one state, so code that reads it cannot tell "no
  // workspace" from "none named".
  std::vector<std::string> Workspaces;
  bool Magnified = false;
  // Held by value, so there is no absent state to test for. The member has the same name as its
  // type; inside this record the bare name means the member, so the type is written with its
  // namespace.
  vornobj::BlockDef BlockDef;

  static constexpr auto JsonFields() {
    using W = WidgetConfigType;
    constexpr unsigned o = json::kOmitEmpty;
    // "blockdef" is the one row without the mark. A default-made widget is therefore written with
    // this key alone, and adding the mark would let a receiver find no block definition.
    return json::Fields(json::Field("display:order", &W::DisplayOrder, o),
                        json::Field("display:hidden", &W::DisplayHidden, o),
                        json::Field("icon", &W::Icon, o), json::Field("color", &W::Color, o),
                        json::Field("label", &W::Label, o),
                        json::Field("description", &W::Description, o),
                        json::Field("workspaces", &W::Workspaces, o),
                        json::Field("magnified", &W::Magnified, o),
                        json::Field("blockdef", &W::BlockDef));
  }
};

// One saved web page, held as a value of FullConfigType::Bookmarks. The address is always written,
// even when empty; the other keys are left out when empty, so a default-made bookmark gives
// {"url":""}.
struct WebBookmark {
  std::string Url;
  std::string Title;
  std::string Icon;
  std::string IconColor;
  std::string IconUrl;
  double DisplayOrder = 0;

  static constexpr auto JsonFields() {
    using B = WebBookmark;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("url", &B::Url), json::Field("title", &B::Title, o),
                        json::Field("icon", &B::Icon, o), json::Field("iconcolor", &B::IconColor, o),
                        json::Field("iconurl", &B::IconUrl, o),
                        json::Field("display:order", &B::DisplayOrder, o));
  }
};

// The look of one MIME type, held as a value of FullConfigType::MimeTypes. Neither key has the
// omit mark, so a default-made record gives {"icon":"","color":""} and a receiver finds both keys
// in each entry.
struct MimeTypeConfigType {
  std::string Icon;
  std::string Color;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("icon", &MimeTypeConfigType::Icon),
                        json::Field("color", &MimeTypeConfigType::Color));
  }
};

// One selectable background, held as a value of FullConfigType::Backgrounds. The CSS values are
// carried as plain text and are not parsed or checked here. Apart from the display name, a key is
// left out when its field is empty.
struct BackgroundConfigType {
  std::string Bg;                   // a CSS background value
  // A plain number, so 0.0 and not set are one state: the key is left out and the receiver cannot
  // see a deliberate 0. Nothing here keeps the value within the range.
  double BgOpacity = 0;             // 0.0 to 1.0
  std::string BgBlendMode;          // a CSS background blend mode
  std::string BgBorderColor;        // the block frame's border colour
  std::string BgActiveBorderColor;  // the focused block frame's border colour
  std::string DisplayName;          // the name in the context menu; always written
  double DisplayOrder = 0;

  static constexpr auto JsonFields() {
    using B = BackgroundConfigType;
    constexpr unsigned o = json::kOmitEmpty;
    // Only "display:name" lacks the mark, so a default-made background is written as
    // {"display:name":""}.
    return json::Fields(json::Field("bg", &B::Bg, o), json::Field("bg:opacity", &B::BgOpacity, o),
                        json::Field("bg:blendmode", &B::BgBlendMode, o),
                        json::Field("bg:bordercolor", &B::BgBorderColor, o),
                        json::Field("bg:activebordercolor", &B::BgActiveBorderColor, o),
                        json::Field("display:name", &B::DisplayName),
                        json::Field("display:order", &B::DisplayOrder, o));
  }
};

// A terminal colour theme; every key is always written.
struct TermThemeType {
  std::string DisplayName;
  // Unlike in the other records, an order of 0 is written here, since no row of this table has the
  // omit mark.
  double DisplayOrder = 0;
  // The colours, from here to Cursor, are plain text that the record does not parse. A colour that
  // was not given is written as "", so the receiver has to treat an empty string as missing.
  std::string Black;
  std::string Red;
  std::string Green;
  std::string Yellow;
  std::string Blue;
  std::string Magenta;
  std::string Cyan;
  std::string White;
  std::string BrightBlack;
  std::string BrightRed;
  std::string BrightGreen;
  std::string BrightYellow;
  std::string BrightBlue;
  std::string BrightMagenta;
  std::string BrightCyan;
  std::string BrightWhite;
  std::string Gray;
  std::string CmdText;
  std::string Foreground;
  std::string SelectionBackground;
  std::string Background;
  std::string Cursor;

  static constexpr auto JsonFields() {
    using T = TermThemeType;
    // The spelling of the keys is uneven and has to stay so: "brightBlack" and
    // "selectionBackground" have capitals, "cmdtext" has none. JSON keys are case-sensitive, so a
    // tidied key would no longer match on the other side.
    return json::Fields(
        json::Field("display:name", &T::DisplayName), json::Field("display:order", &T::DisplayOrder),
        json::Field("black", &T::Black), json::Field("red", &T::Red), json::Field("green", &T::Green),
        json::Field("yellow", &T::Yellow), json::Field("blue", &T::Blue),
        json::Field("magenta", &T::Magenta), json::Field("cyan", &T::Cyan),
        json::Field("white", &T::White), json::Field("brightBlack", &T::BrightBlack),
        json::Field("brightRed", &T::BrightRed), json::Field("brightGreen", &T::BrightGreen),
        json::Field("brightYellow", &T::BrightYellow), json::Field("brightBlue", &T::BrightBlue),
        json::Field("brightMagenta", &T::BrightMagenta), json::Field("brightCyan", &T::BrightCyan),
        json::Field("brightWhite", &T::BrightWhite), json::Field("gray", &T::Gray),
        json::Field("cmdtext", &T::CmdText), json::Field("foreground", &T::Foreground),
        json::Field("selectionBackground", &T::SelectionBackground),
        json::Field("background", &T::Background), json::Field("cursor", &T::Cursor));
  }
};

// One AI mode. The API token, when present, is a credential the host holds;
// this system never logs or stores it.
struct AIModeConfigType {
  // The only key of this record that is written even when empty; a default-made mode gives
  // {"display:name":""}.
  std::string DisplayName;
  double DisplayOrder = 0;
  std::string DisplayIcon;
  std::string DisplayDescription;
  // Held as free text: the record does not reject a provider outside the list, nor does it tie the
  // provider to the fields below. The Azure fields, for instance, can be filled in for any
  // provider.
  std::string Provider;       // vorn, google, groq, openrouter, nanogpt, openai, azure, azure-legacy, custom
  std::string APIType;        // google-gemini, openai-responses, openai-chat
  std::string Model;
  std::string ThinkingLevel;  // low, medium, high
  std::string Verbosity;      // low, medium, high (OpenAI responses interface only)
  std::string Endpoint;
  std::string ProxyURL;
  std::string AzureAPIVersion;
  std::string APIToken;
  // Holds a name under which a token is kept, not the token itself. It and APIToken are
  // independent fields: both, one or neither can be set, and the record gives no precedence.
  std::string APITokenSecretName;
  std::string AzureResourceName;
  std::string AzureDeployment;
  // An empty list writes no key, so a mode with no capabilities looks the same as one whose
  // capabilities were not stated.
  std::vector<std::string> Capabilities;  // pdfs, images, tools
  std::vector<std::string> SwitchCompat;
  // This flag and the next are written under "vornai:", while the other keys of a mode start with
  // "ai:" or "display:". Both are plain, so only true ever appears in the JSON.
  bool VornAICloud = false;
  bool VornAIPremium = false;

  static constexpr auto JsonFields() {
    using M = AIModeConfigType;
    constexpr unsigned o = json::kOmitEmpty;
    // Keys in the "ai:" namespace differ from those of SettingsType even where they sound alike:
    // there it is "ai:apiversion", here "ai:azureapiversion". The two tables are not
    // interchangeable, though "ai:model", "ai:apitype", "ai:apitoken" and "ai:proxyurl" occur in
    // both.
    return json::Fields(json::Field("display:name", &M::DisplayName),
                        json::Field("display:order", &M::DisplayOrder, o),
                        json::Field("display:icon", &M::DisplayIcon, o),
                        json::Field("display:description", &M::DisplayDescription, o),
                        json::Field("ai:provider", &M::Provider, o),
                        json::Field("ai:apitype", &M::APIType, o),
                        json::Field("ai:model", &M::Model, o),
                        json::Field("ai:thinkinglevel", &M::ThinkingLevel, o),
                        json::Field("ai:verbosity", &M::Verbosity, o),
                        json::Field("ai:endpoint", &M::Endpoint, o),
                        json::Field("ai:proxyurl", &M::ProxyURL, o),
                        json::Field("ai:azureapiversion", &M::AzureAPIVersion, o),
                        json::Field("ai:apitoken", &M::APIToken, o),
                        json::Field("ai:apitokensecretname", &M::APITokenSecretName, o),
                        json::Field("ai:azureresourcename", &M::AzureResourceName, o),
                        json::Field("ai:azuredeployment", &M::AzureDeployment, o),
                        json::Field("ai:capabilities", &M::Capabilities, o),
                        json::Field("ai:switchcompat", &M::SwitchCompat, o),
                        json::Field("vornai:cloud", &M::VornAICloud, o),
                        json::Field("vornai:premium", &M::VornAIPremium, o));
  }
};

// The reply of "getvornaimodeconfig": "configs" is always written.
struct AIModeConfigUpdate {
  // An absent map gives {"configs":null} and a present but empty one {"configs":{}}. To report
  // "there are no modes" as an object, assign an empty map first. The entries have the same type
  // as those of FullConfigType::VornAIModes.
  std::optional<std::map<std::string, AIModeConfigType>> Configs;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("configs", &AIModeConfigUpdate::Configs));
  }
};

// One entry of FullConfigType::ConfigErrors, pairing a file with the text of its error. Neither
// key has the omit mark, so both are present even when one of the strings is empty.
struct ConfigError {
  std::string File;
  std::string Err;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("file", &ConfigError::File), json::Field("err", &ConfigError::Err));
  }
};

// The whole configuration; no key is omitted, an absent map or list is null.
struct FullConfigType {
  // Held by value, so it is written as an object in every case: {} when nothing is set, never null
  // like the absent maps below.
  SettingsType Settings;
  // This and the maps below start out absent and are written as null. Assign an empty map to get
  // {} instead, and test has_value() before looking up an entry.
  std::optional<std::map<std::string, MimeTypeConfigType>> MimeTypes;
  // Separate from Widgets: CountCustomWidgets looks only at Widgets, so entries placed here do not
  // change its result.
  std::optional<std::map<std::string, WidgetConfigType>> DefaultWidgets;
  std::optional<std::map<std::string, WidgetConfigType>> Widgets;
  // The part of a key before "@" gives the kind of preset. CountCustomAIPresets depends on it:
  // "ai@mine" is counted, "ai@global" is not, and neither is a key with another prefix.
  std::optional<std::map<std::string, vornobj::MetaMapType>> Presets;
  std::optional<std::map<std::string, BackgroundConfigType>> Backgrounds;
  std::optional<std::map<std::string, TermThemeType>> TermThemes;
  std::optional<std::map<std::string, ConnKeywords>> Connections;  // by connection name
  std::optional<std::map<std::string, WebBookmark>> Bookmarks;
  // Its JSON key is "vornai", not the field name, and GetConfigSubdirs uses that key as the last
  // part of the path.
  std::optional<std::map<std::string, AIModeConfigType>> VornAIModes;
  // A list, so the order of the errors is kept and one file can occur several times. Absent gives
  // null, an empty list [].
  std::optional<std::vector<ConfigError>> ConfigErrors;
  std::string Version;
  std::string BuildTime;

  // The table serves two purposes: it defines the JSON, and GetConfigSubdirs turns its keys into
  // paths. Of the thirteen keys, "settings" and the three in NoConfigFileKeys are skipped, which
  // leaves nine paths, from "mimetypes" to "vornai". A new row adds a tenth unless its key is also
  // listed below, and moving rows reorders both results.
  static constexpr auto JsonFields() {
    using F = FullConfigType;
    return json::Fields(json::Field("settings", &F::Settings), json::Field("mimetypes", &F::MimeTypes),
                        json::Field("defaultwidgets", &F::DefaultWidgets),
                        json::Field("widgets", &F::Widgets), json::Field("presets", &F::Presets),
                        json::Field("backgrounds", &F::Backgrounds),
                        json::Field("termthemes", &F::TermThemes),
                        json::Field("connections", &F::Connections),
                        json::Field("bookmarks", &F::Bookmarks), json::Field("vornai", &F::VornAIModes),
                        json::Field("configerrors", &F::ConfigErrors),
                        json::Field("version", &F::Version), json::Field("buildtime", &F::BuildTime));
  }
  // The keys of fields that have no configuration file (or directory) of
  // their own.
  static constexpr std::array<std::string_view, 3> NoConfigFileKeys() {
    // GetConfigSubdirs compares whole strings, so each entry must be spelled exactly as in
    // JsonFields; a renamed key that is not changed here would turn up as a subdirectory. A fourth
    // entry also needs the array size in the return type raised, or it does not compile.
    return {"configerrors", "version", "buildtime"};
  }

  // Widgets keys that do not begin with "defwidget@".
  int64_t CountCustomWidgets() const;
  // Presets keys that begin with "ai@", other than "ai@global" and "ai@vorn".
  int64_t CountCustomAIPresets() const;
  // VornAIModes keys that do not begin with "vornai@".
  int64_t CountCustomAIModes() const;
};

// The configuration directory. Nothing in this system sets one: always "".
const std::string& ConfigHome();

// The configuration subdirectories, in FullConfigType's field order: each
// field's key (other than "settings" and the keys without a configuration
// file) joined to ConfigHome(); an empty ConfigHome gives the bare key.
// Logs the list as "subdirs: [a b ...]".
std::vector<std::string> GetConfigSubdirs();

}  // namespace vconfig
