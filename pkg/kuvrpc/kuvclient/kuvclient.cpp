#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace kuvclient {

namespace internal {

bool IsResponseQueueClosed(const base::Error& err) {
  // The endpoint's text for a queue that closed without a response.
  return err.message() == "response channel closed";
}

}  // namespace internal

#define KUVCLIENT_INSTANTIATE_WRAPPER(Stem) template class internal::CommandWrapper<::kuvrpc::Stem##Command>;
KUVCLIENT_SENT_COMMANDS(KUVCLIENT_INSTANTIATE_WRAPPER)
#undef KUVCLIENT_INSTANTIATE_WRAPPER

}  // namespace kuvclient
