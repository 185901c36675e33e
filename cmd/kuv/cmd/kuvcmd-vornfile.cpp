#include "cmd/kuv/cmd/kuvcmd-vornfile.h"

#include <memory>
#include <string_view>

#include "cmd/kuv/cmd/kuvcmd-state.h"
#include "pkg/base/scopeexit.h"
#include "pkg/kuvrpc/kuvclient/kuvclient.h"
#include "pkg/kuvrpc/routes.h"
#include "pkg/kuvutil/kuvrpc.h"
#include "pkg/streamclient/broker.h"

namespace cmd {

base::Result<> copyStreamTo(streamclient::Reader& reader, base::Writer& out, size_t bufSize) {
  std::string buf(bufSize, '\0');
  for (;;) {
    auto n = reader.Read(buf.data(), buf.size());
    if (!n) {
      if (n.error().Is(base::ErrEOF())) return base::Ok();
      return n.error();
    }
    if (auto w = out.Write(std::string_view(buf.data(), *n)); !w) return w.error();
  }
}

base::Result<> streamVornFile(const std::string& zoneId, const std::string& name, base::Writer& out,
                              bool nullReplyIsMissing) {
  const std::shared_ptr<streamclient::Broker> broker = rpcEndpoint ? rpcEndpoint->StreamBroker() : nullptr;
  if (!broker) return base::Error("stream broker not available");
  const kuvrpc::RpcOpts controlOpts{.Route = std::string(kuvrpc::kControlRoute)};
  auto routeId = kuvclient::ControlGetRouteIdCommand(rpcClient, &controlOpts);
  if (!routeId) return base::Wrap(routeId.error(), "getting route id");
  if (routeId->empty()) return base::Error("no route to receive data");
  // No writer route: the acknowledgements go out without one, and the
  // routers deliver them to the host by default.
  auto [reader, meta] = broker->CreateStreamReader(*routeId, "", kVornFileStreamWindow);
  // Closing tells the host the reader is gone, so it stops sending.
  base::ScopeExit closer([r = reader] { (void)r->Close(); });
  kuvrpc::CommandVornFileReadStreamData data{.ZoneId = zoneId, .Name = name, .StreamMeta = meta};
  auto info = kuvclient::VornFileReadStreamCommand(rpcClient, data);
  if (!info) return base::Wrap(info.error(), "starting stream read");
  // The host answers a file it does not have with null and streams nothing:
  // the copy would wait for ever.
  if (nullReplyIsMissing && !*info) return base::Errorf("{}: no such file", name);
  if (auto r = copyStreamTo(*reader, out, kVornFileStreamWindow); !r) return base::Wrap(r.error(), "reading stream");
  return base::Ok();
}

}  // namespace cmd
