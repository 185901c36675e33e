// Data records of the commands about blocks, metadata, variables, views and
// the host's own information. The host serves every command that carries
// them; the client commands build the arguments and read the replies.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, or an absent optional; a record held
// by value is always written; an unmarked absent optional (record, list or
// map) is written as null. Keys a record does not declare are ignored when
// reading. An ORef travels as its "otype:oid" text.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/kuvrpc/kuvrpctypes_file.h"
#include "pkg/vornobj/metamap.h"
#include "pkg/vornobj/oref.h"
#include "pkg/vornobj/vornobj.h"

namespace kuvrpc {

// The reply of "blockinfo".
struct BlockInfoData {
  std::string BlockId;
  std::string TabId;
  std::string WorkspaceId;
  std::optional<vornobj::Block> Block;
  std::optional<std::vector<VornFileInfo>> Files;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("blockid", &BlockInfoData::BlockId),
                        json::Field("tabid", &BlockInfoData::TabId),
                        json::Field("workspaceid", &BlockInfoData::WorkspaceId),
                        json::Field("block", &BlockInfoData::Block),
                        json::Field("files", &BlockInfoData::Files));
  }
};

// The argument of "blockslist"; both empty means all blocks.
struct BlocksListRequest {
  std::string WindowId;
  std::string WorkspaceId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("windowid", &BlocksListRequest::WindowId, json::kOmitEmpty),
                        json::Field("workspaceid", &BlocksListRequest::WorkspaceId, json::kOmitEmpty));
  }
};

// One element of the reply of "blockslist".
struct BlocksListEntry {
  std::string WindowId;
  std::string WorkspaceId;
  std::string TabId;
  std::string BlockId;
  std::optional<vornobj::MetaMapType> Meta;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("windowid", &BlocksListEntry::WindowId),
                        json::Field("workspaceid", &BlocksListEntry::WorkspaceId),
                        json::Field("tabid", &BlocksListEntry::TabId),
                        json::Field("blockid", &BlocksListEntry::BlockId),
                        json::Field("meta", &BlocksListEntry::Meta));
  }
};

// The argument of "createblock"; the reply is the new block's ORef.
struct CommandCreateBlockData {
  std::string TabId;
  std::optional<vornobj::BlockDef> BlockDef;
  std::optional<vornobj::RuntimeOpts> RtOpts;
  bool Magnified = false;
  bool Ephemeral = false;  // never set by this system
  bool Focused = false;
  std::string TargetBlockId;  // oid of the block the new block acts on
  std::string TargetAction;   // what is done to it: this system sends only "replace"

  static constexpr auto JsonFields() {
    using C = CommandCreateBlockData;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("tabid", &C::TabId), json::Field("blockdef", &C::BlockDef),
                        json::Field("rtopts", &C::RtOpts, o), json::Field("magnified", &C::Magnified, o),
                        json::Field("ephemeral", &C::Ephemeral, o),
                        json::Field("focused", &C::Focused, o),
                        json::Field("targetblockid", &C::TargetBlockId, o),
                        json::Field("targetaction", &C::TargetAction, o));
  }
};

// The argument of "deleteblock".
struct CommandDeleteBlockData {
  std::string BlockId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("blockid", &CommandDeleteBlockData::BlockId));
  }
};

// The argument of "getmeta"; the reply is a MetaMapType.
struct CommandGetMetaData {
  vornobj::ORef ORef;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oref", &CommandGetMetaData::ORef));
  }
};

// The argument of "setmeta".
struct CommandSetMetaData {
  vornobj::ORef ORef;
  std::optional<vornobj::MetaMapType> Meta;  // the keys and values to set

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oref", &CommandSetMetaData::ORef),
                        json::Field("meta", &CommandSetMetaData::Meta));
  }
};

// The argument of "resolveids".
struct CommandResolveIdsData {
  std::string BlockId;                           // the caller's block
  std::optional<std::vector<std::string>> Ids;  // as the user gave them ("this", "tab", ...)

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("blockid", &CommandResolveIdsData::BlockId),
                        json::Field("ids", &CommandResolveIdsData::Ids));
  }
};

// The reply of "resolveids": an id without an entry was not found.
struct CommandResolveIdsRtnData {
  std::optional<std::map<std::string, vornobj::ORef>> ResolvedIds;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("resolvedids", &CommandResolveIdsRtnData::ResolvedIds));
  }
};

// The argument of "getvar", "getallvars" and "setvar". Key is always written
// ("" for "getallvars").
struct CommandVarData {
  std::string Key;
  std::string Val;
  bool Remove = false;
  std::string ZoneId;    // the block that holds the variables
  std::string FileName;  // the variable file within the zone ("var" by default)

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &CommandVarData::Key),
                        json::Field("val", &CommandVarData::Val, json::kOmitEmpty),
                        json::Field("remove", &CommandVarData::Remove, json::kOmitEmpty),
                        json::Field("zoneid", &CommandVarData::ZoneId),
                        json::Field("filename", &CommandVarData::FileName));
  }
};

// The reply of "getvar" and an element of the reply of "getallvars".
struct CommandVarResponseData {
  std::string Key;
  std::string Val;
  bool Exists = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("key", &CommandVarResponseData::Key),
                        json::Field("val", &CommandVarResponseData::Val),
                        json::Field("exists", &CommandVarResponseData::Exists));
  }
};

// The argument of "termgetscrollbacklines".
struct CommandTermGetScrollbackLinesData {
  int64_t LineStart = 0;  // 0 is the beginning
  int64_t LineEnd = 0;    // 0 means all lines
  bool LastCommand = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("linestart", &CommandTermGetScrollbackLinesData::LineStart),
                        json::Field("lineend", &CommandTermGetScrollbackLinesData::LineEnd),
                        json::Field("lastcommand", &CommandTermGetScrollbackLinesData::LastCommand));
  }
};

struct CommandTermGetScrollbackLinesRtnData {
  int64_t TotalLines = 0;
  int64_t LineStart = 0;
  std::optional<std::vector<std::string>> Lines;
  int64_t LastUpdated = 0;

  static constexpr auto JsonFields() {
    using R = CommandTermGetScrollbackLinesRtnData;
    return json::Fields(json::Field("totallines", &R::TotalLines),
                        json::Field("linestart", &R::LineStart), json::Field("lines", &R::Lines),
                        json::Field("lastupdated", &R::LastUpdated));
  }
};

// The argument of "debugterm".
struct CommandDebugTermData {
  std::string BlockId;
  int64_t Size = 0;  // the number of recent output bytes asked for

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("blockid", &CommandDebugTermData::BlockId),
                        json::Field("size", &CommandDebugTermData::Size));
  }
};

struct CommandDebugTermRtnData {
  int64_t Offset = 0;
  std::string Data64;  // standard Base64 with padding

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("offset", &CommandDebugTermRtnData::Offset),
                        json::Field("data64", &CommandDebugTermRtnData::Data64));
  }
};

struct WebSelectorOpts {
  bool All = false;
  bool Inner = false;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("all", &WebSelectorOpts::All, json::kOmitEmpty),
                        json::Field("inner", &WebSelectorOpts::Inner, json::kOmitEmpty));
  }
};

// The argument of "webselector".
struct CommandWebSelectorData {
  std::string WorkspaceId;
  std::string BlockId;
  std::string TabId;
  std::string Selector;
  std::optional<WebSelectorOpts> Opts;

  static constexpr auto JsonFields() {
    using W = CommandWebSelectorData;
    return json::Fields(json::Field("workspaceid", &W::WorkspaceId),
                        json::Field("blockid", &W::BlockId), json::Field("tabid", &W::TabId),
                        json::Field("selector", &W::Selector),
                        json::Field("opts", &W::Opts, json::kOmitEmpty));
  }
};

// The argument of "path".
struct PathCommandData {
  std::string PathType;  // "config", "data" or "log"
  bool Open = false;
  bool OpenExternal = false;
  std::string TabId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("pathtype", &PathCommandData::PathType),
                        json::Field("open", &PathCommandData::Open),
                        json::Field("openexternal", &PathCommandData::OpenExternal),
                        json::Field("tabid", &PathCommandData::TabId));
  }
};

// The reply of "vorninfo".
struct VornInfoData {
  std::string Version;
  std::string ClientId;
  std::string BuildTime;
  std::string ConfigDir;
  std::string DataDir;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("version", &VornInfoData::Version),
                        json::Field("clientid", &VornInfoData::ClientId),
                        json::Field("buildtime", &VornInfoData::BuildTime),
                        json::Field("configdir", &VornInfoData::ConfigDir),
                        json::Field("datadir", &VornInfoData::DataDir));
  }
};

// One element of the reply of "workspacelist".
struct WorkspaceInfoData {
  std::string WindowId;
  std::optional<vornobj::Workspace> WorkspaceData;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("windowid", &WorkspaceInfoData::WindowId),
                        json::Field("workspacedata", &WorkspaceInfoData::WorkspaceData));
  }
};

}  // namespace kuvrpc
