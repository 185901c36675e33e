// Wire records of flow-controlled byte streams, and the seam between an RPC
// endpoint and its stream broker.
//
// A stream's bytes travel as "streamdata" packets (CommandStreamData) from the
// writing endpoint to the reading one; "streamdataack" acknowledgements
// (CommandStreamAckData) go back. StreamMeta describes a stream when its
// reading side asks a writing side to open it.
//
// The seam: every endpoint (kuvutil::KuvRpc) owns one broker, seen by the
// endpoint only as a StreamPacketReceiver. The endpoint hands it every
// arriving packet, in arrival order, from its receive loop; the receiver must
// queue the packet and return at once. The broker sends its packets through
// the StreamRpcInterface the endpoint gives it when the broker is made
// (kuvutil::KuvRpcStreamClientAdapter, fire-and-forget commands). Both
// interfaces live here, ahead of the streams package and the endpoint, so
// either can implement them without depending on the other.
//
// Thread safety: the records are plain values. Implementations of the
// interfaces must be callable from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpctypes.h"

namespace kuvrpc {

// The description of one stream; all keys always written.
struct StreamMeta {
  std::string Id;             // random v4 UUID, made by the reading side
  int64_t RWnd = 0;           // the reader's window in bytes: the writer's first window
  std::string ReaderRouteId;  // where data packets go
  std::string WriterRouteId;  // where acknowledgements go; may be empty

  static constexpr std::string_view kJsonTypeName = "kuvrpc.StreamMeta";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &StreamMeta::Id), json::Field("rwnd", &StreamMeta::RWnd),
                        json::Field("readerrouteid", &StreamMeta::ReaderRouteId),
                        json::Field("writerrouteid", &StreamMeta::WriterRouteId));
  }
  friend bool operator==(const StreamMeta&, const StreamMeta&) = default;
};

// The data packet, payload of "streamdata".
struct CommandStreamData {
  std::string Id;
  int64_t Seq = 0;     // offset of the first byte; without data, the offset after the last byte sent
  std::string Data64;  // standard Base64 with padding
  bool Eof = false;    // the stream ends normally after this packet's bytes
  std::string Error;   // the stream ends with this error text

  static constexpr std::string_view kJsonTypeName = "kuvrpc.CommandStreamData";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &CommandStreamData::Id), json::Field("seq", &CommandStreamData::Seq),
                        json::Field("data64", &CommandStreamData::Data64, json::kOmitEmpty),
                        json::Field("eof", &CommandStreamData::Eof, json::kOmitEmpty),
                        json::Field("error", &CommandStreamData::Error, json::kOmitEmpty));
  }
  friend bool operator==(const CommandStreamData&, const CommandStreamData&) = default;
};

// The acknowledgement, payload of "streamdataack".
struct CommandStreamAckData {
  std::string Id;
  int64_t Seq = 0;     // the next offset the reader expects
  int64_t RWnd = 0;    // the reader's free room, never below 0
  bool Fin = false;    // the reader has the end of the stream
  int64_t Delay = 0;   // part of the format; nothing sets it
  bool Cancel = false; // the reading side gives the stream up
  std::string Error;   // the reason sent with a cancel

  static constexpr std::string_view kJsonTypeName = "kuvrpc.CommandStreamAckData";
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("id", &CommandStreamAckData::Id),
                        json::Field("seq", &CommandStreamAckData::Seq),
                        json::Field("rwnd", &CommandStreamAckData::RWnd),
                        json::Field("fin", &CommandStreamAckData::Fin, json::kOmitEmpty),
                        json::Field("delay", &CommandStreamAckData::Delay, json::kOmitEmpty),
                        json::Field("cancel", &CommandStreamAckData::Cancel, json::kOmitEmpty),
                        json::Field("error", &CommandStreamAckData::Error, json::kOmitEmpty));
  }
  friend bool operator==(const CommandStreamAckData&, const CommandStreamAckData&) = default;
};

// What an endpoint needs of its stream broker. Called from the endpoint's
// receive loop, one packet at a time in arrival order; must not block.
class StreamPacketReceiver {
 public:
  virtual ~StreamPacketReceiver() = default;
  virtual void RecvData(const CommandStreamData& pk) = 0;
  virtual void RecvAck(const CommandStreamAckData& pk) = 0;
  // The same for a caller that must not wait: false when the packet would
  // have to wait for room, and then it is left untouched. By default the
  // packet is always taken.
  virtual bool TryRecvData(CommandStreamData& pk) {
    RecvData(pk);
    return true;
  }
  virtual bool TryRecvAck(const CommandStreamAckData& pk) {
    RecvAck(pk);
    return true;
  }
  // The route routeId, which was bound on the endpoint's router, is gone
  // (its link left): the streams whose reader was there can never be read.
  virtual void ReaderRouteGone(const std::string& routeId) { (void)routeId; }
  // Router link linkId, which asked for streams (RpcOpts::OnBehalfOf of
  // their data), is gone: nothing it asked for is wanted any more.
  virtual void LinkGone(int32_t linkId) { (void)linkId; }
  // The endpoint's peer has closed the connection, after the packets handed
  // over before: nothing more can arrive or be acknowledged. Every stream
  // being read ends with errText after what it holds; every writer is
  // cancelled.
  virtual void PeerGone(const std::string& errText) { (void)errText; }
};

// Room in an output that paces its senders: whether it takes more on
// behalf of the given router link (RpcOpts::OnBehalfOf) now, which a writer
// that paces itself asks before it sends. WhenRoom runs fn once there is
// room again (at once when there is now), on any thread and holding no lock
// of the caller's. By default there is always room.
class OutputRoom {
 public:
  virtual ~OutputRoom() = default;
  virtual bool HasRoom(int32_t onBehalfOf) {
    (void)onBehalfOf;
    return true;
  }
  virtual void WhenRoom(int32_t onBehalfOf, std::function<void()> fn) {
    (void)onBehalfOf;
    fn();
  }
};

// What a stream broker needs of its endpoint: sending packets as commands
// without response ("streamdataack" and "streamdata"), to opts.Route, and
// the room of the endpoint's output. The error is a local sending error only
// (the endpoint stopped, or its output channel stayed full for the send's
// time limit).
class StreamRpcInterface : public OutputRoom {
 public:
  virtual base::Result<> StreamDataAckCommand(const CommandStreamAckData& ack, const RpcOpts& opts) = 0;
  virtual base::Result<> StreamDataCommand(const CommandStreamData& data, const RpcOpts& opts) = 0;
};

}  // namespace kuvrpc
