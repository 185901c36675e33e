// Small types shared by the RPC endpoint and the router.
//
// LinkId is a router's number for one link: 1, 2, 3 ... in order of
// registration, never reused, link 1 being the router's control plane; 0 means
// "no link" (the message did not come through a router link).
//
// RpcInputChType is the element of every endpoint's and router link's input
// channel: the bytes of one encoded message and the link it arrived on.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <string>

namespace baseds {

using LinkId = int32_t;
inline constexpr LinkId NoLinkId = 0;

struct RpcInputChType {
  std::string MsgBytes;
  LinkId IngressLinkId = NoLinkId;
  // Set only on the record a socket's reader hands its endpoint after the
  // last line: the peer has closed the connection. No message (MsgBytes
  // empty).
  bool PeerEnded = false;
};

}  // namespace baseds
