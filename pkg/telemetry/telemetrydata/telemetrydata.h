// Telemetry events: the payload of "recordtevent". The host serves that
// command; this system declares the records and their checks and never sends
// them.
//
// JSON: keys in declaration order; every props key is omitted when empty.
// TEventProps writes the keys of its user properties inline, at its own
// level. TEvent's Uploaded and RawProps are never written as JSON.
//
// Thread safety: plain values; ValidEventNames() is read-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/rt/clock.h"

namespace telemetrydata {

// The accepted event names, in their fixed order (32 names).
const std::vector<std::string_view>& ValidEventNames();

struct TEventUserProps {
  std::string ClientArch;
  std::string ClientVersion;
  std::string ClientInitialVersion;
  std::string ClientBuildTime;
  std::string ClientOSRelease;
  bool ClientIsDev = false;
  std::string ClientPackageType;
  std::string ClientMacOSVersion;
  std::string CohortMonth;
  std::string CohortISOWeek;
  std::string AutoUpdateChannel;
  bool AutoUpdateEnabled = false;
  std::string LocalShellType;
  std::string LocalShellVersion;
  std::string LocCountryCode;
  std::string LocRegionCode;
  int64_t SettingsCustomWidgets = 0;
  int64_t SettingsCustomAIPresets = 0;
  int64_t SettingsCustomSettings = 0;
  int64_t SettingsCustomAIModes = 0;
  int64_t SettingsSecretsCount = 0;
  bool SettingsTransparent = false;

  static constexpr auto JsonFields() {
    using U = TEventUserProps;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("client:arch", &U::ClientArch, o),
                        json::Field("client:version", &U::ClientVersion, o),
                        json::Field("client:initial_version", &U::ClientInitialVersion, o),
                        json::Field("client:buildtime", &U::ClientBuildTime, o),
                        json::Field("client:osrelease", &U::ClientOSRelease, o),
                        json::Field("client:isdev", &U::ClientIsDev, o),
                        json::Field("client:packagetype", &U::ClientPackageType, o),
                        json::Field("client:macos", &U::ClientMacOSVersion, o),
                        json::Field("cohort:month", &U::CohortMonth, o),
                        json::Field("cohort:isoweek", &U::CohortISOWeek, o),
                        json::Field("autoupdate:channel", &U::AutoUpdateChannel, o),
                        json::Field("autoupdate:enabled", &U::AutoUpdateEnabled, o),
                        json::Field("localshell:type", &U::LocalShellType, o),
                        json::Field("localshell:version", &U::LocalShellVersion, o),
                        json::Field("loc:countrycode", &U::LocCountryCode, o),
                        json::Field("loc:regioncode", &U::LocRegionCode, o),
                        json::Field("settings:customwidgets", &U::SettingsCustomWidgets, o),
                        json::Field("settings:customaipresets", &U::SettingsCustomAIPresets, o),
                        json::Field("settings:customsettings", &U::SettingsCustomSettings, o),
                        json::Field("settings:customaimodes", &U::SettingsCustomAIModes, o),
                        json::Field("settings:secretscount", &U::SettingsSecretsCount, o),
                        json::Field("settings:transparent", &U::SettingsTransparent, o));
  }
};

struct TEventProps {
  TEventUserProps UserProps;  // written inline

  int64_t ActiveMinutes = 0;
  int64_t FgMinutes = 0;
  int64_t OpenMinutes = 0;
  int64_t VornAIActiveMinutes = 0;
  int64_t VornAIFgMinutes = 0;
  int64_t TermCommandsRun = 0;
  int64_t TermCommandsRemote = 0;
  int64_t TermCommandsDurable = 0;
  int64_t TermCommandsWsl = 0;
  bool AppFirstDay = false;
  bool AppFirstLaunch = false;
  std::string ActionInitiator;  // "keyboard" or "mouse"
  std::string ActionType;
  std::string PanicType;
  std::string BlockView;
  std::string BlockController;
  std::string AiBackendType;
  bool AiLocal = false;
  std::string KuvCmd;
  int64_t KuvErrorCount = 0;
  int64_t KuvCount = 0;
  std::string ConnType;
  std::string ConnKuvErrorCode;
  std::string ConnErrorCode;
  std::string ConnSubErrorCode;
  bool ConnContextError = false;
  std::string OnboardingFeature;     // "vornai", "durable", "magnify" or "kuv"
  std::string OnboardingVersion;
  std::string OnboardingGithubStar;  // "already", "star" or "later"
  std::string OnboardingPage;
  int64_t DisplayHeight = 0;
  int64_t DisplayWidth = 0;
  double DisplayDPR = 0;
  int64_t DisplayCount = 0;
  json::Value DisplayAll;
  int64_t CountBlocks = 0;
  int64_t CountTabs = 0;
  int64_t CountWindows = 0;
  int64_t CountWorkspaces = 0;
  int64_t CountSSHConn = 0;
  int64_t CountWSLConn = 0;
  int64_t CountJobs = 0;
  int64_t CountJobsConnected = 0;
  std::map<std::string, int64_t> CountViews;
  std::string VornAIAPIType;
  std::string VornAIModel;
  std::string VornAIChatId;
  int64_t VornAIStepNum = 0;
  int64_t VornAIInputTokens = 0;
  int64_t VornAIOutputTokens = 0;
  int64_t VornAINativeWebSearchCount = 0;
  int64_t VornAIRequestCount = 0;
  int64_t VornAIToolUseCount = 0;
  int64_t VornAIToolUseErrorCount = 0;
  std::map<std::string, int64_t> VornAIToolDetail;
  int64_t VornAIPremiumReq = 0;
  int64_t VornAIProxyReq = 0;
  bool VornAIHadError = false;
  int64_t VornAIImageCount = 0;
  int64_t VornAIPDFCount = 0;
  int64_t VornAITextDocCount = 0;
  int64_t VornAITextLen = 0;
  int64_t VornAIFirstByteMs = 0;
  int64_t VornAIRequestDurMs = 0;
  bool VornAIWidgetAccess = false;
  std::string VornAIThinkingLevel;
  std::string VornAIMode;
  std::string VornAIProvider;
  bool VornAIIsLocal = false;
  std::string VornAIFeedback;  // "good" or "bad"
  std::string VornAIAction;
  std::string JobDoneReason;
  std::string JobKind;
  std::optional<TEventUserProps> UserSet;
  std::optional<TEventUserProps> UserSetOnce;

  static constexpr auto JsonFields() {
    using P = TEventProps;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Embed(&P::UserProps),
        json::Field("activity:activeminutes", &P::ActiveMinutes, o),
        json::Field("activity:fgminutes", &P::FgMinutes, o),
        json::Field("activity:openminutes", &P::OpenMinutes, o),
        json::Field("activity:vornaiactiveminutes", &P::VornAIActiveMinutes, o),
        json::Field("activity:vornaifgminutes", &P::VornAIFgMinutes, o),
        json::Field("activity:termcommandsrun", &P::TermCommandsRun, o),
        json::Field("activity:termcommands:remote", &P::TermCommandsRemote, o),
        json::Field("activity:termcommands:durable", &P::TermCommandsDurable, o),
        json::Field("activity:termcommands:wsl", &P::TermCommandsWsl, o),
        json::Field("app:firstday", &P::AppFirstDay, o),
        json::Field("app:firstlaunch", &P::AppFirstLaunch, o),
        json::Field("action:initiator", &P::ActionInitiator, o),
        json::Field("action:type", &P::ActionType, o),
        json::Field("debug:panictype", &P::PanicType, o),
        json::Field("block:view", &P::BlockView, o),
        json::Field("block:controller", &P::BlockController, o),
        json::Field("ai:backendtype", &P::AiBackendType, o),
        json::Field("ai:local", &P::AiLocal, o),
        json::Field("kuv:cmd", &P::KuvCmd, o),
        json::Field("kuv:errorcount", &P::KuvErrorCount, o),
        json::Field("kuv:count", &P::KuvCount, o),
        json::Field("conn:conntype", &P::ConnType, o),
        json::Field("conn:kuverrorcode", &P::ConnKuvErrorCode, o),
        json::Field("conn:errorcode", &P::ConnErrorCode, o),
        json::Field("conn:suberrorcode", &P::ConnSubErrorCode, o),
        json::Field("conn:contexterror", &P::ConnContextError, o),
        json::Field("onboarding:feature", &P::OnboardingFeature, o),
        json::Field("onboarding:version", &P::OnboardingVersion, o),
        json::Field("onboarding:githubstar", &P::OnboardingGithubStar, o),
        json::Field("onboarding:page", &P::OnboardingPage, o),
        json::Field("display:height", &P::DisplayHeight, o),
        json::Field("display:width", &P::DisplayWidth, o),
        json::Field("display:dpr", &P::DisplayDPR, o),
        json::Field("display:count", &P::DisplayCount, o),
        json::Field("display:all", &P::DisplayAll, o),
        json::Field("count:blocks", &P::CountBlocks, o),
        json::Field("count:tabs", &P::CountTabs, o),
        json::Field("count:windows", &P::CountWindows, o),
        json::Field("count:workspaces", &P::CountWorkspaces, o),
        json::Field("count:sshconn", &P::CountSSHConn, o),
        json::Field("count:wslconn", &P::CountWSLConn, o),
        json::Field("count:jobs", &P::CountJobs, o),
        json::Field("count:jobsconnected", &P::CountJobsConnected, o),
        json::Field("count:views", &P::CountViews, o),
        json::Field("vornai:apitype", &P::VornAIAPIType, o),
        json::Field("vornai:model", &P::VornAIModel, o),
        json::Field("vornai:chatid", &P::VornAIChatId, o),
        json::Field("vornai:stepnum", &P::VornAIStepNum, o),
        json::Field("vornai:inputtokens", &P::VornAIInputTokens, o),
        json::Field("vornai:outputtokens", &P::VornAIOutputTokens, o),
        json::Field("vornai:nativewebsearchcount", &P::VornAINativeWebSearchCount, o),
        json::Field("vornai:requestcount", &P::VornAIRequestCount, o),
        json::Field("vornai:toolusecount", &P::VornAIToolUseCount, o),
        json::Field("vornai:tooluseerrorcount", &P::VornAIToolUseErrorCount, o),
        json::Field("vornai:tooldetail", &P::VornAIToolDetail, o),
        json::Field("vornai:premiumreq", &P::VornAIPremiumReq, o),
        json::Field("vornai:proxyreq", &P::VornAIProxyReq, o),
        json::Field("vornai:haderror", &P::VornAIHadError, o),
        json::Field("vornai:imagecount", &P::VornAIImageCount, o),
        json::Field("vornai:pdfcount", &P::VornAIPDFCount, o),
        json::Field("vornai:textdoccount", &P::VornAITextDocCount, o),
        json::Field("vornai:textlen", &P::VornAITextLen, o),
        json::Field("vornai:firstbytems", &P::VornAIFirstByteMs, o),
        json::Field("vornai:requestdurms", &P::VornAIRequestDurMs, o),
        json::Field("vornai:widgetaccess", &P::VornAIWidgetAccess, o),
        json::Field("vornai:thinkinglevel", &P::VornAIThinkingLevel, o),
        json::Field("vornai:mode", &P::VornAIMode, o),
        json::Field("vornai:provider", &P::VornAIProvider, o),
        json::Field("vornai:islocal", &P::VornAIIsLocal, o),
        json::Field("vornai:feedback", &P::VornAIFeedback, o),
        json::Field("vornai:action", &P::VornAIAction, o),
        json::Field("job:donereason", &P::JobDoneReason, o),
        json::Field("job:kind", &P::JobKind, o),
        json::Field("$set", &P::UserSet, o),
        json::Field("$set_once", &P::UserSetOnce, o));
  }
};

struct TEvent {
  std::string Uuid;
  int64_t Ts = 0;       // milliseconds since the Unix epoch
  std::string TsLocal;  // RFC 3339 to the second, in the Pacific zone
  std::string Event;
  TEventProps Props;
  bool Uploaded = false;  // not written as JSON
  std::string RawProps;   // the props as JSON text; not written as JSON

  // Sets Ts to now when it is 0, then always rewrites TsLocal from Ts: the
  // local calendar date and clock time of Ts, to the second, read as a time
  // in the Pacific zone.
  void EnsureTimestamps(const rt::Clock& clock = rt::SystemClock());
  // The UserSet (UserSetOnce) record of the props, made empty when absent.
  TEventUserProps& UserSetProps();
  TEventUserProps& UserSetOnceProps();
  // Decodes RawProps into Props when RawProps is not empty.
  base::Result<> ConvertRawJSON();
  // Checks the event; the first failing check gives the error:
  //   "TEvent.Event cannot be empty", "TEvent.Event invalid: %q",
  //   "TEvent.Event not valid: %q", "TEvent.Uuid cannot be empty",
  //   "TEvent.Uuid invalid: %v";
  //   without current: "TEvent.Ts must be set", "TEvent.TsLocal must be set",
  //   "TEvent.TsLocal parse error: %v", "tslocal out of valid range" (more
  //   than 30 days before or 2 days after now);
  //   with current: "TEvent.Ts is not current: %d" (more than 60 s from now);
  //   then "TEvent.Props too large: %d" (props JSON over 20000 bytes).
  base::Result<> Validate(bool current, const rt::Clock& clock = rt::SystemClock()) const;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("uuid", &TEvent::Uuid, o), json::Field("ts", &TEvent::Ts, o),
                        json::Field("tslocal", &TEvent::TsLocal, o), json::Field("event", &TEvent::Event),
                        json::Field("props", &TEvent::Props));
  }
};

// Validate for an event that may be absent: "TEvent cannot be nil".
base::Result<> Validate(const TEvent* ev, bool current, const rt::Clock& clock = rt::SystemClock());

// Parses an RFC 3339 time ("2006-01-02T15:04:05Z07:00", optional fraction)
// to milliseconds since the Unix epoch.
base::Result<int64_t> ParseRFC3339Ms(std::string_view text);

}  // namespace telemetrydata
