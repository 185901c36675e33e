#include "pkg/utilds/workqueue.h"

#include "pkg/panichandler/panichandler.h"

namespace utilds::internal {

void RunGuarded(std::string_view name, const std::function<void()>& fn) { (void)panichandler::Guard(name, fn); }

}  // namespace utilds::internal
