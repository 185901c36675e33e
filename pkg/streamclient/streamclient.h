// Flow-controlled byte streams over RPC: the interfaces between a stream
// broker, its readers and writers, and the endpoint it sends through.
//
// A stream carries bytes from a Writer on one endpoint to a Reader on another
// as fire-and-forget "streamdata" packets; the reader grants the writer a
// window and acknowledges with "streamdataack" packets (records in
// pkg/kuvrpc/streamtypes.h). Each endpoint owns one Broker (broker.h), which
// registers its readers and writers by stream id and moves their packets.
//
// Every implementation of these interfaces must be callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"
#include "pkg/kuvrpc/streamtypes.h"

namespace streamclient {

// How a broker sends: "streamdataack" and "streamdata" as commands without
// response to opts.Route. Implemented by the endpoint's adapter.
using StreamRpcInterface = kuvrpc::StreamRpcInterface;

// The sending end of a stream as the broker sees it. RecvAck runs on the
// broker's receive worker, which every inbound packet of the endpoint waits
// behind: it must not wait for the network or the application. It returns
// whether it took the acknowledgement's fin as the end of the stream, which
// only a writer that has sent its final packet does; the broker then
// forgets the writer, as it does after any cancel.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  virtual bool RecvAck(const kuvrpc::CommandStreamAckData& ack) = 0;
  // Whether the writer has sent its final packet and every byte before it
  // is acknowledged: nothing more can be asked of it, whether or not its
  // reader ever sends fin. A writer that cannot tell says false.
  virtual bool Drained() { return false; }
};

// How a writer sends its data packets. Queues and returns at once; never
// fails (a packet that cannot be sent is dropped).
//
// SendDataBytes sends bytes at offset seq of stream id as the data of a
// packet, Base64-encoded on the way out (by default at once, through
// SendData). A sender that queues may join the bytes to the data of the
// stream's packet still waiting at the tail of its queue when they follow it
// directly: packets then grow while the sender is busy (never beyond
// kMaxPacketPayload), and the reader sees the same bytes at the same offsets.
// Packets with an end or an error are never joined.
//
// Its room (kuvrpc::OutputRoom) is that of the sender's output on behalf of
// a writer's link (the link the writer was made for, 0 for none): a writer
// asks before each data packet and holds the bytes back while there is none.
// A sender that never holds a writer back always has room. The final packet
// of a stream is sent without asking.
class DataSender : public kuvrpc::OutputRoom {
 public:
  virtual void SendData(kuvrpc::CommandStreamData pk) = 0;
  virtual void SendDataBytes(const std::string& id, int64_t seq, std::string_view bytes);
};

// How a reader sends its acknowledgements; queues and returns at once.
class AckSender {
 public:
  virtual ~AckSender() = default;
  virtual void SendAck(kuvrpc::CommandStreamAckData ack) = 0;
};

// "io: read/write on closed pipe": what a closed Reader or Writer reports.
const base::Error& ErrClosedPipe();

// The most payload bytes one data packet carries (before Base64); larger
// windows are filled with several packets, so no packet outgrows what the
// line framings accept.
inline constexpr int64_t kMaxPacketPayload = 1 << 20;

}  // namespace streamclient
