/*
 * Keeps a request's pending object updates as a stack of levels, found through the context. The
 * context holds a shared pointer, so contexts derived from one another work on the same stack, and
 * a change made through one shows in the others. Begin pushes a level, add writes to the top one,
 * and commit or rollback removes it; the bottom level stays and is what readers get.
 */
#include "pkg/vornobj/ctxupdates.h"

#include <utility>

namespace vornobj {

namespace {

const rt::ContextKey<std::shared_ptr<contextUpdatesType>> kUpdatesKey{"vornobj.contextupdates"};

contextUpdatesType* Stack(const rt::Context& ctx) {
  const std::shared_ptr<contextUpdatesType>* p = ctx.Value(kUpdatesKey);
  return p == nullptr ? nullptr : p->get();
}

}  // namespace

rt::Context ContextWithUpdates(const rt::Context& parent) {
  auto stack = std::make_shared<contextUpdatesType>();
  stack->UpdatesStack.emplace_back();
  return rt::WithValue(parent, kUpdatesKey, std::move(stack));
}

rt::Context ContextUpdatesBeginTx(const rt::Context& ctx) {
  if (contextUpdatesType* s = Stack(ctx)) s->UpdatesStack.emplace_back();
  return ctx;
}

void ContextUpdatesCommitTx(const rt::Context& ctx) {
  contextUpdatesType* s = Stack(ctx);
  if (s == nullptr) return;
  if (s->UpdatesStack.size() < 2) base::Panic(base::Error("no updates transaction to commit"));
  // The top level is moved out before the pop destroys it; back() then names the level below.
  std::map<ORef, VornObjUpdate> top = std::move(s->UpdatesStack.back());
  s->UpdatesStack.pop_back();
  auto& below = s->UpdatesStack.back();
  for (auto& [ref, update] : top) below.insert_or_assign(ref, std::move(update));
}

void ContextUpdatesRollbackTx(const rt::Context& ctx) {
  contextUpdatesType* s = Stack(ctx);
  if (s == nullptr) return;
  if (s->UpdatesStack.size() < 2) base::Panic(base::Error("no updates transaction to rollback"));
  s->UpdatesStack.pop_back();
}

void ContextAddUpdate(const rt::Context& ctx, VornObjUpdate update) {
  contextUpdatesType* s = Stack(ctx);
  if (s == nullptr || s->UpdatesStack.empty()) return;
  // The key is built first because the next line moves update away.
  ORef ref{update.OType, update.OID};
  s->UpdatesStack.back().insert_or_assign(std::move(ref), std::move(update));
}

std::optional<std::map<ORef, VornObjUpdate>> ContextGetUpdates(const rt::Context& ctx) {
  contextUpdatesType* s = Stack(ctx);
  if (s == nullptr || s->UpdatesStack.empty()) return std::nullopt;
  // A copy, without the updates of levels still open.
  return s->UpdatesStack.front();
}

}  // namespace vornobj
