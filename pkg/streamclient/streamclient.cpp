#include "pkg/streamclient/streamclient.h"

namespace streamclient {

const base::Error& ErrClosedPipe() {
  static const base::Error* err = new base::Error("io: read/write on closed pipe");
  return *err;
}

}  // namespace streamclient
