#include "pkg/vstore/vstore.h"

#include "pkg/vornobj/registry.h"

namespace vstore {

namespace {

struct IdDataType {
  std::string OId;
  int64_t Version = 0;
  std::string Data;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &IdDataType::OId), json::Field("version", &IdDataType::Version),
                        json::Field("data", &IdDataType::Data));
  }
};

// Package start-up: the stored types are named to the registry, which
// describes and registers them at its first use, before any lookup. A
// malformed type panics then, which ends the process.
[[maybe_unused]] const bool kTypesRegistered = [] {
  vornobj::RegisterTypesOnFirstUse(vornobj::AllVornObjTypes);
  ErrNotFound();
  return true;
}();

}  // namespace

const base::Error& ErrNotFound() {
  static const base::Error* err = new base::Error("not found");
  return *err;
}

txwrap::DB* GlobalDB() { return nullptr; }

base::Result<std::unique_ptr<vornobj::VornObj>> DBGetORef(const rt::Context& ctx, const vornobj::ORef& oref) {
  using Obj = std::unique_ptr<vornobj::VornObj>;
  return WithTxRtn<Obj>(ctx, [&](txwrap::TxWrap& tx) -> base::Result<Obj> {
    // The otype becomes part of the query text: only a registered otype may.
    if (!vornobj::getVornObjDesc(oref.OType)) return base::Errorf("unknown otype: {}", oref.OType);
    std::string query = "SELECT oid, version, data FROM db_" + oref.OType + " WHERE oid = ?";
    IdDataType row;
    if (!tx.Get(&row, query, {oref.OID})) return Obj{};
    auto obj = vornobj::FromJson(row.Data);
    if (!obj) return obj.error();
    vornobj::SetVersion(**obj, row.Version);
    return std::move(*obj);
  });
}

}  // namespace vstore
