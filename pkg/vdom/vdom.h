// Virtual-DOM records: the exchange between a block's backend and the host's
// front end ("vdomcreatecontext", "vdomrender", "vdomasyncinitiation"). The
// host serves those commands; this system declares the records and never
// builds or reads them.
//
// JSON: keys in declaration order. A key marked kOmitEmpty is left out when
// false, zero, "", an empty list or map, a null value, or an absent optional;
// a record held by value is always written. Keys a record does not declare
// are ignored when reading.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/vornobj/metamap.h"

namespace vdom {

// The tag of a text node.
inline constexpr std::string_view kTextTag = "#text";

// A node that owns its children by value, so copying one copies the whole subtree. A text node has
// the tag "#text" and its content in Text; flattening reads nothing else from it, while other
// elements keep their props, text and child order.
struct VDomElem {
  // May be empty. CreateTransferElems treats "" as an id like the others, so elements without an
  // id in one update are merged into a single entry.
  std::string VornId;
  std::string Tag;
  json::Object Props;
  // A vector of the type still being defined is allowed since C++17, as long as the type is
  // complete before the vector's members are used.
  std::vector<VDomElem> Children;
  std::string Text;

  // The "key" prop when it is a text, else "".
  std::string Key() const;
  // Sets the "key" prop (creating the props when there are none); returns
  // this element.
  VDomElem& WithKey(std::string_view key);

  // A new member needs an entry here to take part in the JSON. The tag has no kOmitEmpty, so an
  // element with nothing set is still written as {"tag":""}.
  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("vornid", &VDomElem::VornId, o), json::Field("tag", &VDomElem::Tag),
                        json::Field("props", &VDomElem::Props, o),
                        json::Field("children", &VDomElem::Children, o),
                        json::Field("text", &VDomElem::Text, o));
  }
};

// The flat form of an element: its children by id.
struct VDomTransferElem {
  // ConvertElemsToTransferElems fills this record by position. Swapping members of the same type,
  // such as VornId and Tag, would still compile there but put the values under the wrong keys.
  std::string VornId;
  std::string Tag;
  json::Object Props;
  // In the order of the element's children, with text nodes under their generated ids, as in
  // ["text-0","s1"]. A child without an id shows up as "", so the count still matches the tree.
  std::vector<std::string> Children;
  std::string Text;

  // The keys match those of VDomElem; the one difference in shape is "children", a list of strings
  // here instead of nested objects.
  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("vornid", &VDomTransferElem::VornId, o),
                        json::Field("tag", &VDomTransferElem::Tag),
                        json::Field("props", &VDomTransferElem::Props, o),
                        json::Field("children", &VDomTransferElem::Children, o),
                        json::Field("text", &VDomTransferElem::Text, o));
  }
};

// Carries its tree either inline in VDom or, after CreateTransferElems, as the root's id in
// VDomVornId with the elements moved to the shared list. An update without a tree, such as a
// "remove", goes through that call unchanged.
struct VDomRenderUpdate {
  std::string UpdateType;  // "root", "append", "replace", "remove" or "insert"
  std::string VornId;
  // Overwritten by CreateTransferElems when VDom is set; otherwise a value put here by hand is
  // kept.
  std::string VDomVornId;
  std::optional<VDomElem> VDom;
  // Optional so that position 0 differs from no position: an index of 0 is written as "index":0
  // despite kOmitEmpty, because only an absent optional counts as empty.
  std::optional<int64_t> Index;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("updatetype", &VDomRenderUpdate::UpdateType),
                        json::Field("vornid", &VDomRenderUpdate::VornId, o),
                        json::Field("vdomvornid", &VDomRenderUpdate::VDomVornId, o),
                        json::Field("vdom", &VDomRenderUpdate::VDom, o),
                        json::Field("index", &VDomRenderUpdate::Index, o));
  }
};

// Flags that are false are left out, so {true, false, false} becomes {"closeonctrlc":true}, and a
// reader must take a missing key as false.
struct VDomBackendOpts {
  bool CloseOnCtrlC = false;
  bool GlobalKeyboardEvents = false;
  bool GlobalStyles = false;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("closeonctrlc", &VDomBackendOpts::CloseOnCtrlC, o),
                        json::Field("globalkeyboardevents", &VDomBackendOpts::GlobalKeyboardEvents, o),
                        json::Field("globalstyles", &VDomBackendOpts::GlobalStyles, o));
  }
};

// Used in both directions: the backend update and the frontend update each hold a list of these.
struct VDomStateSync {
  std::string Atom;
  json::Value Value;

  static constexpr auto JsonFields() {
    // Neither key is marked kOmitEmpty. A null value is therefore sent as
    // {"atom":"a","value":null} and stays distinct from an atom that is not in the list at all.
    return json::Fields(json::Field("atom", &VDomStateSync::Atom), json::Field("value", &VDomStateSync::Value));
  }
};

// The reference and the operation are written even when empty; the parameters and the output
// reference appear only when filled.
struct VDomRefOperation {
  std::string RefId;
  std::string Op;
  // Untyped JSON values in call order, so one list can mix numbers, texts and objects. A null
  // inside the list is an element of it and does not make the list empty.
  std::vector<json::Value> Params;
  std::string OutputRef;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("refid", &VDomRefOperation::RefId), json::Field("op", &VDomRefOperation::Op),
                        json::Field("params", &VDomRefOperation::Params, o),
                        json::Field("outputref", &VDomRefOperation::OutputRef, o));
  }
};

// Shared by both update directions. A short message needs only its type and text, giving
// {"messagetype":"log","message":"m"}; the stack trace and the parameters are left out when empty.
struct VDomMessage {
  std::string MessageType;
  std::string Message;
  std::string StackTrace;
  std::vector<json::Value> Params;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("messagetype", &VDomMessage::MessageType),
                        json::Field("message", &VDomMessage::Message),
                        json::Field("stacktrace", &VDomMessage::StackTrace, o),
                        json::Field("params", &VDomMessage::Params, o));
  }
};

// The backend's message to the front end.
struct VDomBackendUpdate {
  // A default, not a constant: code that builds the record gets the right type without setting it,
  // but can still overwrite it.
  std::string Type = "backendupdate";
  int64_t Ts = 0;
  std::string BlockId;
  // Absent means no options are sent. This differs from options with their flags all false, which
  // are a present value.
  std::optional<VDomBackendOpts> Opts;
  bool HasWork = false;
  // The order matters to CreateTransferElems: when two trees contain the same id, the copy from
  // the later update wins.
  std::vector<VDomRenderUpdate> RenderUpdates;
  // The output of CreateTransferElems. Each call assigns the list afresh, so entries added by hand
  // must be added after it, and a second call with no new trees leaves the list empty.
  std::vector<VDomTransferElem> TransferElems;
  std::vector<VDomStateSync> StateSync;
  std::vector<VDomRefOperation> RefOperations;
  std::vector<VDomMessage> Messages;

  // Moves the element trees out of the render updates into TransferElems
  // (replacing what was there), flattened and without duplicate ids: an
  // update keeps the id of its tree in VDomVornId; a later element with an
  // id already seen replaces the earlier one in its place.
  void CreateTransferElems();

  static constexpr auto JsonFields() {
    using U = VDomBackendUpdate;
    constexpr unsigned o = json::kOmitEmpty;
    // Type, time and block id are always written, so a default record is
    // {"type":"backendupdate","ts":0,"blockid":""}; the other keys depend on content.
    return json::Fields(json::Field("type", &U::Type), json::Field("ts", &U::Ts),
                        json::Field("blockid", &U::BlockId), json::Field("opts", &U::Opts, o),
                        json::Field("haswork", &U::HasWork, o),
                        json::Field("renderupdates", &U::RenderUpdates, o),
                        json::Field("transferelems", &U::TransferElems, o),
                        json::Field("statesync", &U::StateSync, o),
                        json::Field("refoperations", &U::RefOperations, o),
                        json::Field("messages", &U::Messages, o));
  }
};

// Held by value in VDomFrontendUpdate, so it is part of the JSON of that message even when nothing
// in it was set.
struct VDomRenderContext {
  std::string BlockId;
  bool Focused = false;
  int64_t Width = 0;
  int64_t Height = 0;
  std::string RootRefId;
  bool Background = false;

  static constexpr auto JsonFields() {
    using C = VDomRenderContext;
    // Only "background" is optional on the wire. Focus and size are written even when false or 0,
    // so the reader need not tell an unknown size from a missing key.
    return json::Fields(json::Field("blockid", &C::BlockId), json::Field("focused", &C::Focused),
                        json::Field("width", &C::Width), json::Field("height", &C::Height),
                        json::Field("rootrefid", &C::RootRefId),
                        json::Field("background", &C::Background, json::kOmitEmpty));
  }
};

// Type, key and code are written in any case; the repeat flag, the location and the modifiers are
// left out when false or 0, so a plain key press stays short.
struct VornKeyboardEvent {
  std::string Type;  // "keydown", "keyup", "keypress" or "unknown"
  std::string Key;
  std::string Code;
  bool Repeat = false;
  int64_t Location = 0;
  bool Shift = false;
  bool Control = false;
  bool Alt = false;
  bool Meta = false;
  // Stored apart from Meta and Control, with nothing here deriving one from the other; whoever
  // fills the record must set each modifier that applies.
  bool Cmd = false;
  bool Option = false;

  static constexpr auto JsonFields() {
    using K = VornKeyboardEvent;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("type", &K::Type), json::Field("key", &K::Key),
                        json::Field("code", &K::Code), json::Field("repeat", &K::Repeat, o),
                        json::Field("location", &K::Location, o), json::Field("shift", &K::Shift, o),
                        json::Field("control", &K::Control, o), json::Field("alt", &K::Alt, o),
                        json::Field("meta", &K::Meta, o), json::Field("cmd", &K::Cmd, o),
                        json::Field("option", &K::Option, o));
  }
};

// Positions are kept in several coordinate pairs side by side, with no conversion between them
// here.
struct VornPointerData {
  int64_t Button = 0;
  int64_t Buttons = 0;
  int64_t ClientX = 0;
  int64_t ClientY = 0;
  int64_t PageX = 0;
  int64_t PageY = 0;
  int64_t ScreenX = 0;
  int64_t ScreenY = 0;
  int64_t MovementX = 0;
  int64_t MovementY = 0;
  bool Shift = false;
  bool Control = false;
  bool Alt = false;
  bool Meta = false;
  bool Cmd = false;
  bool Option = false;

  static constexpr auto JsonFields() {
    using P = VornPointerData;
    constexpr unsigned o = json::kOmitEmpty;
    // Button and buttons lack kOmitEmpty because 0 is a meaningful button number in DOM mouse
    // events. Coordinates and movements of 0 are left out, so a click at x = 3, y = 0 has
    // "clientx" but no "clienty", and a missing coordinate reads as 0.
    return json::Fields(json::Field("button", &P::Button), json::Field("buttons", &P::Buttons),
                        json::Field("clientx", &P::ClientX, o), json::Field("clienty", &P::ClientY, o),
                        json::Field("pagex", &P::PageX, o), json::Field("pagey", &P::PageY, o),
                        json::Field("screenx", &P::ScreenX, o), json::Field("screeny", &P::ScreenY, o),
                        json::Field("movementx", &P::MovementX, o),
                        json::Field("movementy", &P::MovementY, o), json::Field("shift", &P::Shift, o),
                        json::Field("control", &P::Control, o), json::Field("alt", &P::Alt, o),
                        json::Field("meta", &P::Meta, o), json::Field("cmd", &P::Cmd, o),
                        json::Field("option", &P::Option, o));
  }
};

// One record for several sorts of event: the target and input members are filled as needed and the
// empty ones are left out.
struct VDomEvent {
  std::string VornId;
  std::string EventType;
  std::string GlobalEventType;
  std::string TargetValue;
  // A false value is not written, so an unchecked target looks the same in the JSON as an event
  // that has no checked state.
  bool TargetChecked = false;
  std::string TargetName;
  std::string TargetId;
  // Optional, like MouseData, so that presence itself carries meaning: event data whose members
  // are at their defaults is still written, where an event without it has no such key.
  std::optional<VornKeyboardEvent> KeyData;
  std::optional<VornPointerData> MouseData;

  static constexpr auto JsonFields() {
    using E = VDomEvent;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("vornid", &E::VornId), json::Field("eventtype", &E::EventType),
                        json::Field("globaleventtype", &E::GlobalEventType, o),
                        json::Field("targetvalue", &E::TargetValue, o),
                        json::Field("targetchecked", &E::TargetChecked, o),
                        json::Field("targetname", &E::TargetName, o),
                        json::Field("targetid", &E::TargetId, o), json::Field("keydata", &E::KeyData, o),
                        json::Field("mousedata", &E::MouseData, o));
  }
};

// The edges and the size are stored separately and never checked against each other; a default
// rectangle is all zeros.
struct DomRect {
  double Top = 0;
  double Left = 0;
  double Right = 0;
  double Bottom = 0;
  double Width = 0;
  double Height = 0;

  static constexpr auto JsonFields() {
    // No key may be omitted, so a rectangle is written with its six numbers, zeros included. They
    // are doubles, which keeps fractions such as 1.5.
    return json::Fields(json::Field("top", &DomRect::Top), json::Field("left", &DomRect::Left),
                        json::Field("right", &DomRect::Right), json::Field("bottom", &DomRect::Bottom),
                        json::Field("width", &DomRect::Width), json::Field("height", &DomRect::Height));
  }
};

// Whole-number offsets and scroll values next to a rectangle that allows fractions. Members are of
// one type and the test fills them by position, so a change of their order would silently swap
// values.
struct VDomRefPosition {
  int64_t OffsetHeight = 0;
  int64_t OffsetWidth = 0;
  int64_t ScrollHeight = 0;
  int64_t ScrollWidth = 0;
  int64_t ScrollTop = 0;
  DomRect BoundingClientRect;

  static constexpr auto JsonFields() {
    using P = VDomRefPosition;
    return json::Fields(json::Field("offsetheight", &P::OffsetHeight),
                        json::Field("offsetwidth", &P::OffsetWidth),
                        json::Field("scrollheight", &P::ScrollHeight),
                        json::Field("scrollwidth", &P::ScrollWidth), json::Field("scrolltop", &P::ScrollTop),
                        json::Field("boundingclientrect", &P::BoundingClientRect));
  }
};

// HasCurrent is written even when false, so a reference that has lost its element is reported
// explicitly; the position is sent only when there is one.
struct VDomRefUpdate {
  std::string RefId;
  bool HasCurrent = false;
  std::optional<VDomRefPosition> Position;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("refid", &VDomRefUpdate::RefId),
                        json::Field("hascurrent", &VDomRefUpdate::HasCurrent),
                        json::Field("position", &VDomRefUpdate::Position, json::kOmitEmpty));
  }
};

// The front end's message to the backend.
struct VDomFrontendUpdate {
  // Differs from the default in VDomBackendUpdate, so the two directions can be told apart by
  // "type" alone.
  std::string Type = "frontendupdate";
  int64_t Ts = 0;
  std::string BlockId;
  std::string CorrelationId;
  bool Dispose = false;
  bool Resync = false;
  // Marked kOmitEmpty below, but a record held by value never counts as empty, so "rendercontext"
  // is written in each message.
  VDomRenderContext RenderContext;
  // Kept in sequence: a vector preserves the order in which the events were added.
  std::vector<VDomEvent> Events;
  std::vector<VDomStateSync> StateSync;
  std::vector<VDomRefUpdate> RefUpdates;
  std::vector<VDomMessage> Messages;

  static constexpr auto JsonFields() {
    using U = VDomFrontendUpdate;
    constexpr unsigned o = json::kOmitEmpty;
    // With the lists empty and the flags false, what remains is type, time, block id and render
    // context.
    return json::Fields(json::Field("type", &U::Type), json::Field("ts", &U::Ts),
                        json::Field("blockid", &U::BlockId),
                        json::Field("correlationid", &U::CorrelationId, o),
                        json::Field("dispose", &U::Dispose, o), json::Field("resync", &U::Resync, o),
                        json::Field("rendercontext", &U::RenderContext, o),
                        json::Field("events", &U::Events, o), json::Field("statesync", &U::StateSync, o),
                        json::Field("refupdates", &U::RefUpdates, o),
                        json::Field("messages", &U::Messages, o));
  }
};

// Toolbar is written even when false; the height is a text, left out when empty, so {true, ""}
// gives {"toolbar":true}.
struct VDomTargetToolbar {
  bool Toolbar = false;
  std::string Height;

  static constexpr auto JsonFields() {
    return json::Fields(json::Field("toolbar", &VDomTargetToolbar::Toolbar),
                        json::Field("height", &VDomTargetToolbar::Height, json::kOmitEmpty));
  }
};

// Asks for placement through independent flags; nothing here stops several from being set
// together.
struct VDomTarget {
  bool NewBlock = false;
  bool Magnified = false;
  // An absent toolbar leaves out the key, whereas a present one with Toolbar false is sent as an
  // explicit false.
  std::optional<VDomTargetToolbar> Toolbar;

  static constexpr auto JsonFields() {
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("newblock", &VDomTarget::NewBlock, o),
                        json::Field("magnified", &VDomTarget::Magnified, o),
                        json::Field("toolbar", &VDomTarget::Toolbar, o));
  }
};

// The smallest form is {"type":"createcontext","ts":0}: the metadata, the target and the persist
// flag add keys only when set.
struct VDomCreateContext {
  std::string Type = "createcontext";
  int64_t Ts = 0;
  vornobj::MetaMapType Meta;
  // Optional, so "no target given" can be told from a target whose flags are all false.
  std::optional<VDomTarget> Target;
  bool Persist = false;

  static constexpr auto JsonFields() {
    using C = VDomCreateContext;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(json::Field("type", &C::Type), json::Field("ts", &C::Ts),
                        json::Field("meta", &C::Meta, o), json::Field("target", &C::Target, o),
                        json::Field("persist", &C::Persist, o));
  }
};

struct VDomAsyncInitiationRequest {
  std::string Type = "asyncinitiationrequest";
  int64_t Ts = 0;
  std::string BlockId;

  static constexpr auto JsonFields() {
    // Here the block id may be left out when empty, unlike in the two update messages, where
    // "blockid" is always written.
    return json::Fields(json::Field("type", &VDomAsyncInitiationRequest::Type),
                        json::Field("ts", &VDomAsyncInitiationRequest::Ts),
                        json::Field("blockid", &VDomAsyncInitiationRequest::BlockId, json::kOmitEmpty));
  }
};

// The flat list of the elements of trees, children before their parents.
// Text nodes get the ids "text-0", "text-1", ... counted within this call;
// other elements keep their own VornId (possibly "").
std::vector<VDomTransferElem> ConvertElemsToTransferElems(const std::vector<VDomElem>& elems);

}  // namespace vdom
