// ExpMap is a template; this unit checks that its header stands alone.
#include "pkg/util/ds/expmap.h"

namespace ds {
template class ExpMap<bool>;
}  // namespace ds
