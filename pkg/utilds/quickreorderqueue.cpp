// QuickReorderQueue is a template; this unit checks that its header stands
// alone, and gives the thread-safety analysis an instance to check.
#include "pkg/utilds/quickreorderqueue.h"

namespace utilds {
template class QuickReorderQueue<int>;
}  // namespace utilds
