// The object-store facade: loading stored objects by reference inside a
// transaction of the SQL store.
//
// This system opens no database: the facade's database handle is absent for
// the life of the process, so every lookup fails with "invalid nil DB passed
// to WithTxDB" before any query is made and without calling the function
// given to the runner. The facade's lasting duty is at start-up, where it
// names the eight stored object types (vornobj::AllVornObjTypes, in that
// order) to the type registry, which registers them before its first lookup;
// that happens in any program that links and uses this package.
//
// A store would keep each object type in a table "db_<otype>" with the
// columns oid, version and data (the object's JSON text, which carries its
// otype under "otype").
//
// Thread safety: all functions may be called from any thread; a transaction
// belongs to the task that runs it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/rt/context.h"
#include "pkg/vornobj/ctxupdates.h"
#include "pkg/vornobj/oref.h"
#include "pkg/vornobj/vornobj.h"
#include "pkg/vstore/txwrap/txwrap.h"

namespace vstore {

// "not found": DBMustGet when the store has no such object.
const base::Error& ErrNotFound();

// The facade's database handle: always null here.
txwrap::DB* GlobalDB();

// Runs fn in a transaction of the facade's store, inside a level of the
// context update stack: the level is committed when the result is a success,
// and rolled back on an error or a panic (which continues).
template <typename R>
base::Result<R> WithTxRtn(const rt::Context& ctx, const std::function<base::Result<R>(txwrap::TxWrap&)>& fn) {
  vornobj::ContextUpdatesBeginTx(ctx);
  std::optional<base::Result<R>> result;
  try {
    result.emplace(txwrap::WithTxRtn<R>(ctx, GlobalDB(), fn));
  } catch (...) {
    vornobj::ContextUpdatesRollbackTx(ctx);
    throw;
  }
  if (*result) {
    vornobj::ContextUpdatesCommitTx(ctx);
  } else {
    vornobj::ContextUpdatesRollbackTx(ctx);
  }
  return std::move(*result);
}

// The stored object oref names; nullptr when the store has no row for it.
base::Result<std::unique_ptr<vornobj::VornObj>> DBGetORef(const rt::Context& ctx, const vornobj::ORef& oref);

// The object of type T with the given oid: ErrNotFound() when the store has
// none, DBGetORef's error unchanged otherwise.
template <typename T>
base::Result<std::unique_ptr<T>> DBMustGet(const rt::Context& ctx, std::string_view oid) {
  auto obj = DBGetORef(ctx, vornobj::ORef{std::string(T::kOType), std::string(oid)});
  if (!obj) return obj.error();
  if (*obj == nullptr) return ErrNotFound();
  T* typed = dynamic_cast<T*>(obj->get());
  if (typed == nullptr) {
    // Stored data of another type under this otype's table.
    return base::Errorf("stored object {}:{} is not of otype {}", (*obj)->GetOType(), oid, T::kOType);
  }
  obj->release();
  return std::unique_ptr<T>(typed);
}

}  // namespace vstore
