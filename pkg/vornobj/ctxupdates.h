// The context update stack: pending object updates of nested transactions,
// carried by a request context.
//
// The stack is a list of levels (maps from ORef to VornObjUpdate), the last
// one innermost. A context that carries no stack makes every operation a
// no-op. The stack's key is typed, so a value of another type under it
// cannot occur.
//
// Thread safety: a stack belongs to one request and is used by the task that
// handles it; it has no lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "pkg/rt/context.h"
#include "pkg/vornobj/oref.h"
#include "pkg/vornobj/vornobj.h"

namespace vornobj {

struct contextUpdatesType {
  std::vector<std::map<ORef, VornObjUpdate>> UpdatesStack;
};

// A child of parent carrying a new stack with its bottom level. Nothing in
// the product makes one; it is the seam for code (and tests) that collect
// updates.
rt::Context ContextWithUpdates(const rt::Context& parent);

// Pushes a new empty level; returns ctx.
rt::Context ContextUpdatesBeginTx(const rt::Context& ctx);
// Merges the top level into the one below (an update under the same ORef is
// replaced) and drops it. Panics with "no updates transaction to commit" when
// fewer than two levels exist.
void ContextUpdatesCommitTx(const rt::Context& ctx);
// Drops the top level with its updates. Panics with "no updates transaction
// to rollback" when fewer than two levels exist.
void ContextUpdatesRollbackTx(const rt::Context& ctx);

// Records an update in the top level, replacing one under the same ORef.
void ContextAddUpdate(const rt::Context& ctx, VornObjUpdate update);
// The updates of the bottom level (those that survived every commit), or none
// without a stack.
std::optional<std::map<ORef, VornObjUpdate>> ContextGetUpdates(const rt::Context& ctx);

}  // namespace vornobj
