#include "pkg/utilds/workqueue.h"

#include "pkg/panichandler/panichandler.h"

namespace utilds::internal {

void RunGuarded(std::string_view name, const std::function<void()>& fn) { (void)panichandler::Guard(name, fn); }

}  // namespace utilds::internal

namespace utilds {
// An instance for the thread-safety analysis to check.
template class WorkQueue<int>;
}  // namespace utilds
