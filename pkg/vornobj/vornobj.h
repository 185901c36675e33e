// The stored object records the host keeps (clients, windows, workspaces,
// tabs, layouts, blocks, the main server, jobs) and their companion records.
// They travel only as RPC payloads.
//
// JSON: keys in declaration order; keys marked kOmitEmpty are left out when
// false, zero, "", an empty or absent list or map, or an absent optional; a
// nested record held by value is always written. A list or map that may be
// absent without that mark is a std::optional and is written as null when
// absent (so `Block{}.Meta` writes "meta":null, an empty map writes {}). A
// list that is written whenever present, even empty, is a std::shared_ptr.
//
// Each stored record derives from VornObj and declares, beside its JSON
// fields, the C++ names of those fields in the same order (FieldNames), from
// which the type registry (registry.h) builds its description of the type.
//
// Thread safety: plain values.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/vornobj/metamap.h"
#include "pkg/vornobj/oref.h"

namespace vornobj {

// A stored object: it names its own otype. The otype belongs to the type, so
// a default-constructed object answers it as well as any other.
class VornObj {
 public:
  // Virtual so that destroying a record through a base pointer, such as a
  // std::unique_ptr<VornObj>, runs the derived destructor and frees its strings and lists.
  virtual ~VornObj() = default;
  // The overrides below return their type's kOType, a view of a string literal, so the result
  // stays valid after the object is gone.
  virtual std::string_view GetOType() const = 0;

 protected:
  // Protected so that derived records still copy and move as values, while outside code cannot
  // slice one by copying or assigning through a VornObj reference. The moves are spelled out
  // because a declared destructor or copy would otherwise suppress them.
  VornObj() = default;
  VornObj(const VornObj&) = default;
  VornObj(VornObj&&) = default;
  VornObj& operator=(const VornObj&) = default;
  VornObj& operator=(VornObj&&) = default;
};

// ---------------------------------------------------------------------------
// Companion records.

struct TermSize {
  // Rows comes first, so the brace form TermSize{24, 80} means 24 rows by 80 columns. Swapping the
  // two members would silently change the meaning of such initialisers.
  int64_t Rows = 0;
  int64_t Cols = 0;
  // Pairs each JSON key with a pointer to its member. The argument order here is the order of the
  // keys in the output, so moving an entry changes the written text even though the data is the
  // same.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("rows", &TermSize::Rows), json::Field("cols", &TermSize::Cols));
  }
  // Compares member by member, so {24, 80} and {80, 24} differ.
  friend bool operator==(const TermSize&, const TermSize&) = default;
};

// Width precedes Height in both the members and the JSON, the reverse of TermSize, where the
// vertical count comes first.
struct WinSize {
  int64_t Width = 0;
  int64_t Height = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("width", &WinSize::Width),
                        json::Field("height", &WinSize::Height));
  }
  friend bool operator==(const WinSize&, const WinSize&) = default;
};

// Neither key is marked, so the origin is written in full as {"x":0,"y":0} and cannot be told from
// a position that was never set.
struct Point {
  int64_t X = 0;
  int64_t Y = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("x", &Point::X), json::Field("y", &Point::Y));
  }
  friend bool operator==(const Point&, const Point&) = default;
};

struct RuntimeOpts {
  // The member has the same name as its type, so the type is written with its namespace. Inside
  // this struct the plain name TermSize then means the member.
  vornobj::TermSize TermSize;
  vornobj::WinSize WinSize;
  static constexpr auto JsonFields() {
    // The marks leave nothing out here, since both members are records held by value: a default
    // RuntimeOpts still writes both sizes with their zeros. To omit the whole record, its holder
    // keeps it in a std::optional, as Block does.
    return json::Fields(json::Field("termsize", &RuntimeOpts::TermSize, json::kOmitEmpty),
                        json::Field("winsize", &RuntimeOpts::WinSize, json::kOmitEmpty));
  }
};

// Both keys are omitted when empty, so a default FileDef writes {}. That still differs from an
// absent entry in BlockDef::Files, which writes null.
struct FileDef {
  std::string Content;
  // Held without std::optional, so an absent and an empty object are the same state and both drop
  // the key.
  json::Object Meta;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("content", &FileDef::Content, json::kOmitEmpty),
                        json::Field("meta", &FileDef::Meta, json::kOmitEmpty));
  }
};

// A block's definition rather than a stored block: it has no oid or version and does not derive
// from VornObj. With both members empty it writes {}.
struct BlockDef {
  std::map<std::string, std::optional<FileDef>> Files;  // by file name; an entry may be absent
  // A plain map, unlike Block::Meta: an empty one disappears from the output instead of being
  // written as {}.
  MetaMapType Meta;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("files", &BlockDef::Files, json::kOmitEmpty),
                        json::Field("meta", &BlockDef::Meta, json::kOmitEmpty));
  }
};

struct StickerClickOptsType {
  std::string SendInput;
  // Only absence drops this key. A present but default BlockDef still counts as a value, giving
  // {"createblock":{}}.
  std::optional<BlockDef> CreateBlock;
  static constexpr auto JsonFields() {
    return json::Fields(
        json::Field("sendinput", &StickerClickOptsType::SendInput, json::kOmitEmpty),
        json::Field("createblock", &StickerClickOptsType::CreateBlock, json::kOmitEmpty));
  }
};

struct StickerDisplayOptsType {
  // Aggregate initialisation follows this order: icon, image source, then SVG text. The first two
  // keys are written even when empty; only the SVG text is dropped.
  std::string Icon;
  std::string ImgSrc;
  std::string SvgBlob;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("icon", &StickerDisplayOptsType::Icon),
                        json::Field("imgsrc", &StickerDisplayOptsType::ImgSrc),
                        json::Field("svgblob", &StickerDisplayOptsType::SvgBlob, json::kOmitEmpty));
  }
};

struct StickerType {
  // A member may share its class's name only while the class declares no constructor, so adding
  // one to this struct would stop it compiling.
  std::string StickerType;
  // Unmarked, so three states survive a round of JSON: absent is null, present and empty is {},
  // and otherwise the object itself.
  std::optional<json::Object> Style;
  std::optional<StickerClickOptsType> ClickOpts;
  std::optional<StickerDisplayOptsType> Display;
  static constexpr auto JsonFields() {
    // The qualified name is needed because plain StickerType inside the class finds the string
    // member. Of the two nested records, an absent ClickOpts drops its key while an absent Display
    // is written as null.
    return json::Fields(
        json::Field("stickertype", &vornobj::StickerType::StickerType),
        json::Field("style", &vornobj::StickerType::Style),
        json::Field("clickopts", &vornobj::StickerType::ClickOpts, json::kOmitEmpty),
        json::Field("display", &vornobj::StickerType::Display));
  }
};

// Ties a layout node to the block it shows, both by id. LayoutState::LeafOrder holds these in a
// vector, so their sequence is part of the data.
struct LeafOrderEntry {
  std::string NodeId;
  std::string BlockId;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("nodeid", &LeafOrderEntry::NodeId),
                        json::Field("blockid", &LeafOrderEntry::BlockId));
  }
  friend bool operator==(const LeafOrderEntry&, const LeafOrderEntry&) = default;
};

// Copying an action copies its strings and flags but shares IndexArr, so a change to that list
// through one copy shows in the other.
struct LayoutActionData {
  std::string ActionType;
  std::string ActionId;
  std::string BlockId;
  // Optional so that a size of zero can be sent: a set 0 writes "nodesize":0, while an unset one
  // leaves the key out.
  std::optional<uint64_t> NodeSize;
  std::shared_ptr<std::vector<int64_t>> IndexArr;  // written whenever present
  // The three flags are unmarked, so false is written out as well. Marking them would remove keys
  // from each action that has them off.
  bool Focused = false;
  bool Magnified = false;
  bool Ephemeral = false;
  std::string TargetBlockId;
  std::string Position;
  static constexpr auto JsonFields() {
    using L = LayoutActionData;
    return json::Fields(json::Field("actiontype", &L::ActionType),
                        json::Field("actionid", &L::ActionId),
                        json::Field("blockid", &L::BlockId),
                        json::Field("nodesize", &L::NodeSize, json::kOmitEmpty),
                        json::Field("indexarr", &L::IndexArr, json::kOmitEmpty),
                        json::Field("focused", &L::Focused),
                        json::Field("magnified", &L::Magnified),
                        json::Field("ephemeral", &L::Ephemeral),
                        json::Field("targetblockid", &L::TargetBlockId, json::kOmitEmpty),
                        json::Field("position", &L::Position, json::kOmitEmpty));
  }
};

// Runtime information of an object; every key is omitted when empty.
struct ObjRTInfo {
  // Any JSON value can be held here. A default json::Value is null, and the mark then leaves the
  // key out.
  json::Value BrelkoAppMeta;
  json::Value BrelkoSchemas;
  // With the mark, false and never set look alike to a reader, since neither writes the key. The
  // same holds for the other flags in this record.
  bool ShellHasCurCwd = false;
  std::string ShellState;
  std::string ShellType;
  std::string ShellVersion;
  std::string ShellUname;
  bool ShellIntegration = false;
  bool ShellOmz = false;
  std::string ShellComp;
  bool ShellInputEmpty = false;
  std::string ShellLastCmd;
  // A plain integer, so an exit code of 0 is omitted and a reader cannot tell it from no command
  // having finished. Job::CmdExitCode keeps the two apart by being optional.
  int64_t ShellLastCmdExitCode = 0;
  // The map is ordered by key, so the output does not depend on the order of insertion.
  std::map<std::string, double> BuilderLayout;
  std::string BuilderAppId;
  std::map<std::string, std::string> BuilderEnv;
  std::string VornAIChatId;
  std::string VornAIMode;
  int64_t VornAIMaxOutputTokens = 0;
  static constexpr auto JsonFields() {
    using R = ObjRTInfo;
    // A short local name for the mark, which every entry below carries; an entry added without it
    // would make a default record write more than {}.
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("brelko:appmeta", &R::BrelkoAppMeta, o),
                        json::Field("brelko:schemas", &R::BrelkoSchemas, o),
                        json::Field("shell:hascurcwd", &R::ShellHasCurCwd, o),
                        json::Field("shell:state", &R::ShellState, o),
                        json::Field("shell:type", &R::ShellType, o),
                        json::Field("shell:version", &R::ShellVersion, o),
                        json::Field("shell:uname", &R::ShellUname, o),
                        json::Field("shell:integration", &R::ShellIntegration, o),
                        json::Field("shell:omz", &R::ShellOmz, o),
                        json::Field("shell:comp", &R::ShellComp, o),
                        json::Field("shell:inputempty", &R::ShellInputEmpty, o),
                        json::Field("shell:lastcmd", &R::ShellLastCmd, o),
                        json::Field("shell:lastcmdexitcode", &R::ShellLastCmdExitCode, o),
                        json::Field("builder:layout", &R::BuilderLayout, o),
                        json::Field("builder:appid", &R::BuilderAppId, o),
                        json::Field("builder:env", &R::BuilderEnv, o),
                        json::Field("vornai:chatid", &R::VornAIChatId, o),
                        json::Field("vornai:mode", &R::VornAIMode, o),
                        json::Field("vornai:maxoutputtokens", &R::VornAIMaxOutputTokens, o));
  }
};

// ---------------------------------------------------------------------------
// Stored records.

struct Client : VornObj {
  // Available without an object, which is how Tab::GetBlockORefs names the type of its references
  // through Block::kOType.
  static constexpr std::string_view kOType = "client";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  // Absent writes null and a present empty list writes []. Code that reads the ids must check for
  // a value before using the list.
  std::optional<std::vector<std::string>> WindowIds;
  // Absent and empty are kept apart: null against {}. Assigning MetaMapType{} therefore changes
  // the output even though it adds no entry.
  std::optional<MetaMapType> Meta;
  // Zero drops the key, so a reader treats a missing key as zero.
  int64_t TosAgreed = 0;
  bool HasOldHistory = false;
  std::string TempOID;
  std::string InstallId;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &Client::OID), json::Field("version", &Client::Version),
                        json::Field("windowids", &Client::WindowIds),
                        json::Field("meta", &Client::Meta),
                        json::Field("tosagreed", &Client::TosAgreed, json::kOmitEmpty),
                        json::Field("hasoldhistory", &Client::HasOldHistory, json::kOmitEmpty),
                        json::Field("tempoid", &Client::TempOID, json::kOmitEmpty),
                        json::Field("installid", &Client::InstallId, json::kOmitEmpty));
  }
  // Must be kept in step with JsonFields by hand. The array's size is part of its type: one name
  // too many fails to compile, but one too few compiles and leaves an empty name at the end. Raise
  // the 8 together with the list when adding a field.
  static constexpr std::array<std::string_view, 8> FieldNames() {
    return {"OID", "Version", "WindowIds", "Meta", "TosAgreed", "HasOldHistory", "TempOID",
            "InstallId"};
  }
};

struct Window : VornObj {
  static constexpr std::string_view kOType = "window";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  std::string WorkspaceId;
  // Written only when true, so its absence from the JSON means false.
  bool IsNew = false;
  // Position and size are held by value and so appear in each written window, zeros included.
  Point Pos;
  vornobj::WinSize WinSize;
  // Unmarked, so 0 is written rather than dropped, unlike the timestamps in Job.
  int64_t LastFocusTs = 0;
  std::optional<MetaMapType> Meta;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &Window::OID), json::Field("version", &Window::Version),
                        json::Field("workspaceid", &Window::WorkspaceId),
                        json::Field("isnew", &Window::IsNew, json::kOmitEmpty),
                        json::Field("pos", &Window::Pos), json::Field("winsize", &Window::WinSize),
                        json::Field("lastfocusts", &Window::LastFocusTs),
                        json::Field("meta", &Window::Meta));
  }
  static constexpr std::array<std::string_view, 8> FieldNames() {
    return {"OID", "Version", "WorkspaceId", "IsNew", "Pos", "WinSize", "LastFocusTs", "Meta"};
  }
};

// Name, Icon and Color vanish from the JSON when empty, while the active tab's id is written
// regardless. A default workspace thus writes five of its eight keys.
struct Workspace : VornObj {
  static constexpr std::string_view kOType = "workspace";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  std::string Name;
  std::string Icon;
  std::string Color;
  // The sequence of ids is kept as given. Absent is written as null, so test the optional before
  // iterating.
  std::optional<std::vector<std::string>> TabIds;
  std::string ActiveTabId;
  std::optional<MetaMapType> Meta;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &Workspace::OID),
                        json::Field("version", &Workspace::Version),
                        json::Field("name", &Workspace::Name, json::kOmitEmpty),
                        json::Field("icon", &Workspace::Icon, json::kOmitEmpty),
                        json::Field("color", &Workspace::Color, json::kOmitEmpty),
                        json::Field("tabids", &Workspace::TabIds),
                        json::Field("activetabid", &Workspace::ActiveTabId),
                        json::Field("meta", &Workspace::Meta));
  }
  static constexpr std::array<std::string_view, 8> FieldNames() {
    return {"OID", "Version", "Name", "Icon", "Color", "TabIds", "ActiveTabId", "Meta"};
  }
};

// The tab holds its layout and blocks by id only; copying a Tab copies those ids and not the
// objects they name.
struct Tab : VornObj {
  static constexpr std::string_view kOType = "tab";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  std::string Name;
  std::string LayoutState;  // the oid of the tab's layout object
  // GetBlockORefs treats an absent list and an empty one alike and returns no references for
  // either, although the JSON differs: null against [].
  std::optional<std::vector<std::string>> BlockIds;
  std::optional<MetaMapType> Meta;

  // One "block" reference per block id, in order; empty without blocks.
  std::vector<ORef> GetBlockORefs() const;

  // Unlike Workspace, the name here is unmarked and is written even when empty. No key is marked,
  // so a tab always writes all six.
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &Tab::OID), json::Field("version", &Tab::Version),
                        json::Field("name", &Tab::Name),
                        json::Field("layoutstate", &Tab::LayoutState),
                        json::Field("blockids", &Tab::BlockIds), json::Field("meta", &Tab::Meta));
  }
  static constexpr std::array<std::string_view, 6> FieldNames() {
    return {"OID", "Version", "Name", "LayoutState", "BlockIds", "Meta"};
  }
};

struct LayoutState : VornObj {
  // The otype is "layout", not the struct's name, so a reference to this record must use that
  // word.
  static constexpr std::string_view kOType = "layout";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  // Kept as raw JSON, so this struct does not check the shape of the tree. A null value omits the
  // key.
  json::Value RootNode;
  std::string MagnifiedNodeId;
  std::string FocusedNodeId;
  // Written whenever present, also as an empty list. Copies of the record
  // share these lists.
  std::shared_ptr<std::vector<LeafOrderEntry>> LeafOrder;
  // Null by default, so check or assign it before appending. To change one copy of the record
  // without touching the others, give it a new vector instead of editing the shared one.
  std::shared_ptr<std::vector<LayoutActionData>> PendingBackendActions;
  MetaMapType Meta;  // the one stored record whose meta is omitted when empty

  static constexpr auto JsonFields() {
    using L = vornobj::LayoutState;
    // Applied to all but the oid and version, so a default layout writes just
    // {"oid":"","version":0}.
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("oid", &L::OID), json::Field("version", &L::Version),
                        json::Field("rootnode", &L::RootNode, o),
                        json::Field("magnifiednodeid", &L::MagnifiedNodeId, o),
                        json::Field("focusednodeid", &L::FocusedNodeId, o),
                        json::Field("leaforder", &L::LeafOrder, o),
                        json::Field("pendingbackendactions", &L::PendingBackendActions, o),
                        json::Field("meta", &L::Meta, o));
  }
  static constexpr std::array<std::string_view, 8> FieldNames() {
    return {"OID",       "Version",   "RootNode", "MagnifiedNodeId", "FocusedNodeId",
            "LeafOrder", "PendingBackendActions", "Meta"};
  }
};

struct Block : VornObj {
  static constexpr std::string_view kOType = "block";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  // Written before the version, and left out when empty, so a block without a parent starts with
  // its oid and version.
  std::string ParentORef;  // an ORef in text form
  int64_t Version = 0;
  // Once set, even to a default RuntimeOpts, the key is written with both nested sizes. Only an
  // unset optional drops it.
  std::optional<vornobj::RuntimeOpts> RuntimeOpts;
  // The list is omitted only when it has no elements. One absent element makes it non-empty, so it
  // is written as [null].
  std::vector<std::optional<StickerType>> Stickers;  // an element may be absent (null)
  std::optional<MetaMapType> Meta;
  // A plain marked vector, so no sub-blocks and an empty list are one state, unlike Tab::BlockIds.
  std::vector<std::string> SubBlockIds;
  std::string JobId;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("oid", &Block::OID),
                        json::Field("parentoref", &Block::ParentORef, o),
                        json::Field("version", &Block::Version),
                        json::Field("runtimeopts", &Block::RuntimeOpts, o),
                        json::Field("stickers", &Block::Stickers, o),
                        json::Field("meta", &Block::Meta),
                        json::Field("subblockids", &Block::SubBlockIds, o),
                        json::Field("jobid", &Block::JobId, o));
  }
  static constexpr std::array<std::string_view, 8> FieldNames() {
    return {"OID", "ParentORef", "Version", "RuntimeOpts", "Stickers", "Meta", "SubBlockIds",
            "JobId"};
  }
};

// The host's token-signing key pair lives in this record; this system never
// holds a value of it.
struct MainServer : VornObj {
  static constexpr std::string_view kOType = "mainserver";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  int64_t Version = 0;
  std::optional<MetaMapType> Meta;
  // Neither key field is marked, so both keys appear in the JSON of any MainServer that is
  // marshalled, even when empty.
  std::string JwtPrivateKey;
  std::string JwtPublicKey;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &MainServer::OID),
                        json::Field("version", &MainServer::Version),
                        json::Field("meta", &MainServer::Meta),
                        json::Field("jwtprivatekey", &MainServer::JwtPrivateKey),
                        json::Field("jwtpublickey", &MainServer::JwtPublicKey));
  }
  static constexpr std::array<std::string_view, 5> FieldNames() {
    return {"OID", "Version", "Meta", "JwtPrivateKey", "JwtPublicKey"};
  }
};

// A durable job as the host's job controller records it.
struct Job : VornObj {
  static constexpr std::string_view kOType = "job";
  std::string_view GetOType() const override { return kOType; }

  std::string OID;
  // Decoding accepts whole numbers only: "version":1.5 fails with an error that names the field.
  int64_t Version = 0;
  std::string Connection;
  std::string JobKind;
  std::string Cmd;
  std::vector<std::string> CmdArgs;
  // Ordered by variable name, so the same environment gives the same JSON whatever the order of
  // insertion. A name can occur once.
  std::map<std::string, std::string> CmdEnv;
  std::string JobAuthToken;
  std::string AttachedBlockId;
  std::string VornVersion;
  bool TerminateOnReconnect = false;
  std::string JobManagerStatus;
  std::string JobManagerDoneReason;
  std::string JobManagerStartupError;
  // Zero stands for no value in the pid and timestamp fields of this record, and their keys are
  // then left out.
  int64_t JobManagerPid = 0;
  int64_t JobManagerStartTs = 0;
  int64_t CmdPid = 0;
  int64_t CmdStartTs = 0;
  // Held by value, so a job always writes a size, {"rows":0,"cols":0} when none was set.
  TermSize CmdTermSize;
  int64_t CmdExitTs = 0;
  // After CmdExitCode = 0 the key appears as "cmdexitcode":0; after reset() it is gone. A plain
  // marked integer would lose a successful exit.
  std::optional<int64_t> CmdExitCode;  // absent until the command exits; a set 0 is written
  std::string CmdExitSignal;
  std::string CmdExitError;
  bool StreamDone = false;
  std::string StreamError;
  std::optional<MetaMapType> Meta;

  static constexpr auto JsonFields() {
    // Seventeen of the 26 entries use this mark. The other nine make up the JSON of a default Job.
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("oid", &Job::OID), json::Field("version", &Job::Version),
                        json::Field("connection", &Job::Connection),
                        json::Field("jobkind", &Job::JobKind), json::Field("cmd", &Job::Cmd),
                        json::Field("cmdargs", &Job::CmdArgs, o),
                        json::Field("cmdenv", &Job::CmdEnv, o),
                        json::Field("jobauthtoken", &Job::JobAuthToken),
                        json::Field("attachedblockid", &Job::AttachedBlockId, o),
                        json::Field("vornversion", &Job::VornVersion, o),
                        json::Field("terminateonreconnect", &Job::TerminateOnReconnect, o),
                        json::Field("jobmanagerstatus", &Job::JobManagerStatus),
                        json::Field("jobmanagerdonereason", &Job::JobManagerDoneReason, o),
                        json::Field("jobmanagerstartuperror", &Job::JobManagerStartupError, o),
                        json::Field("jobmanagerpid", &Job::JobManagerPid, o),
                        json::Field("jobmanagerstartts", &Job::JobManagerStartTs, o),
                        json::Field("cmdpid", &Job::CmdPid, o),
                        json::Field("cmdstartts", &Job::CmdStartTs, o),
                        json::Field("cmdtermsize", &Job::CmdTermSize),
                        json::Field("cmdexitts", &Job::CmdExitTs, o),
                        json::Field("cmdexitcode", &Job::CmdExitCode, o),
                        json::Field("cmdexitsignal", &Job::CmdExitSignal, o),
                        json::Field("cmdexiterror", &Job::CmdExitError, o),
                        json::Field("streamdone", &Job::StreamDone, o),
                        json::Field("streamerror", &Job::StreamError, o),
                        json::Field("meta", &Job::Meta));
  }
  // The size counts the names below and must grow with them. Because the names are matched to
  // JsonFields by position, insert a new one at the same place in both lists.
  static constexpr std::array<std::string_view, 26> FieldNames() {
    return {"OID",
            "Version",
            "Connection",
            "JobKind",
            "Cmd",
            "CmdArgs",
            "CmdEnv",
            "JobAuthToken",
            "AttachedBlockId",
            "VornVersion",
            "TerminateOnReconnect",
            "JobManagerStatus",
            "JobManagerDoneReason",
            "JobManagerStartupError",
            "JobManagerPid",
            "JobManagerStartTs",
            "CmdPid",
            "CmdStartTs",
            "CmdTermSize",
            "CmdExitTs",
            "CmdExitCode",
            "CmdExitSignal",
            "CmdExitError",
            "StreamDone",
            "StreamError",
            "Meta"};
  }
};

// One pending object update: the element of the context update stack. Never
// serialised.
struct VornObjUpdate {
  // The three strings identify the update on their own, so it can be read without looking into the
  // object. Nothing here keeps OType and OID equal to those of Obj; whoever fills the struct must
  // do so.
  std::string UpdateType;
  std::string OType;
  std::string OID;
  // Null by default, so check it before use. Copies of the update share the object, and its
  // concrete type is known only through GetOType or a cast.
  std::shared_ptr<VornObj> Obj;
};

}  // namespace vornobj
