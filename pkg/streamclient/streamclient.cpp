/*
 * Supplies the shared closed-pipe error and the default way to send raw bytes, which encodes them
 * at once and passes them to SendData.
 */
#include "pkg/streamclient/streamclient.h"

#include <utility>

#include "pkg/base/base64.h"

namespace streamclient {

const base::Error& ErrClosedPipe() {
  static const base::Error* err = new base::Error("io: read/write on closed pipe");
  return *err;
}

void DataSender::SendDataBytes(const std::string& id, int64_t seq, std::string_view bytes) {
  kuvrpc::CommandStreamData pk;
  pk.Id = id;
  pk.Seq = seq;
  pk.Data64 = base::Base64Encode(bytes);
  SendData(std::move(pk));
}

}  // namespace streamclient
