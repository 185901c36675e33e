/*
 * Emits the one explicit instantiation of each listed wrapper that the header declares extern, and
 * recognises a closed response queue by error identity.
 */
#include "pkg/kuvrpc/kuvclient/kuvclient.h"

namespace kuvclient {

namespace internal {

bool IsResponseQueueClosed(const base::Error& err) { return err.Is(kuvutil::ErrResponseChannelClosed()); }

}  // namespace internal

#define KUVCLIENT_INSTANTIATE_WRAPPER(Stem) template class internal::CommandWrapper<::kuvrpc::Stem##Command>;
KUVCLIENT_SENT_COMMANDS(KUVCLIENT_INSTANTIATE_WRAPPER)
#undef KUVCLIENT_INSTANTIATE_WRAPPER

}  // namespace kuvclient
