/*
 * Keeps one process-wide table from otype to the description of its record type, and uses it to
 * build objects from JSON and to set their versions. Type lists handed over early wait in a static
 * array; the first call that needs the table creates it and registers them. Registration checks a
 * description and panics at the first fault, so lookups can rely on the OID, Version and Meta
 * fields being present and of the right kind. Decoding runs from text to a generic map, then by
 * otype to a new object that is filled from that map.
 */
#include "pkg/vornobj/registry.h"

#include <atomic>
#include <map>

#include "pkg/base/mutex.h"
#include "pkg/base/quote.h"

namespace vornobj {

namespace {

struct Registry {
  base::Mutex mu;  // a leaf lock: nothing else is taken while it is held
  std::map<std::string, vornObjDesc, std::less<>> byOType GUARDED_BY(mu);
};

// The type lists waiting for the registry's first use. Written before main
// (one thread) or, once the registry exists, not at all.
constexpr size_t kMaxPendingTypeLists = 4;
// Function pointers are kept, not lists, so nothing is described until the registry is created.
// The array, count and flag are constant-initialised, so initialisers in other source files can
// use them whatever order they run in.
std::vector<TypeDesc> (*pendingTypeLists[kMaxPendingTypeLists])() = {};
size_t pendingTypeListCount = 0;
std::atomic<bool> registryCreated{false};

void RegisterInto(Registry& reg, const TypeDesc& desc);

Registry& TheRegistry() {
  // The static's initialiser runs once, and other threads reaching it meanwhile wait. It must not
  // come back to TheRegistry(), which is why RegisterInto is handed the registry, and why a
  // pending list function must not look up or register types itself.
  static Registry* r = [] {
    auto* reg = new Registry();  // never destroyed: read until process exit
    for (size_t i = 0; i < pendingTypeListCount; ++i) {
      for (const TypeDesc& t : pendingTypeLists[i]()) RegisterInto(*reg, t);
    }
    // Set once the pending lists have been read; from here on, RegisterTypesOnFirstUse registers
    // directly, because the array is not read again.
    registryCreated.store(true);
    return reg;
  }();
  return *r;
}

// Searches by member name, such as "OID", not by JSON key. The pointer leads into desc and is
// valid only as long as desc is.
const FieldDesc* FindField(const TypeDesc& desc, std::string_view name) {
  for (const FieldDesc& f : desc.Fields) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

}  // namespace

base::Result<> detail::DecodeViaJson(const json::Object& m,
                                     const std::function<base::Result<>(std::string_view)>& into) {
  std::string text;
  json::Writer w(&text);
  json::WriteTo(w, m);
  // The text is local, so the callback must not keep the view after it returns.
  return into(text);
}

// ParseORef checks against its own set, ValidOTypes(), so the otype of a type added here must be
// added there too.
std::vector<TypeDesc> AllVornObjTypes() {
  std::vector<TypeDesc> types;
  types.reserve(8);
  types.push_back(DescribeType<Client>("vornobj::Client"));
  types.push_back(DescribeType<Window>("vornobj::Window"));
  types.push_back(DescribeType<Workspace>("vornobj::Workspace"));
  types.push_back(DescribeType<Tab>("vornobj::Tab"));
  types.push_back(DescribeType<Block>("vornobj::Block"));
  types.push_back(DescribeType<LayoutState>("vornobj::LayoutState"));
  types.push_back(DescribeType<MainServer>("vornobj::MainServer"));
  types.push_back(DescribeType<Job>("vornobj::Job"));
  return types;
}

void RegisterType(const TypeDesc& desc) { RegisterInto(TheRegistry(), desc); }

void RegisterTypesOnFirstUse(std::vector<TypeDesc> (*types)()) {
  if (registryCreated.load()) {
    for (const TypeDesc& t : types()) RegisterType(t);
    return;
  }
  // Four lists fit; a fifth panics before anything is written past the array.
  if (pendingTypeListCount == kMaxPendingTypeLists) base::Panic("too many type lists registered on first use");
  pendingTypeLists[pendingTypeListCount++] = types;
}

namespace {

void RegisterInto(Registry& reg, const TypeDesc& desc) {
  const std::string& name = desc.Name;
  if (!desc.IsRecord) base::Panicf("vorn object must be a pointer for {}", name);
  if (!desc.IsVornObj) base::Panicf("vorn object must implement VornObj for {}", name);
  if (desc.OType.empty()) base::Panicf("otype is empty for {}", name);

  const FieldDesc* oid = FindField(desc, "OID");
  // The checks below dereference oid, so they depend on the panic not returning; the same holds
  // for version and meta.
  if (oid == nullptr) base::Panicf("missing OID field for {}", name);
  if (oid->Kind != FieldKind::kString) base::Panicf("OID field must be string for {}", name);
  if (oid->JsonKey != "oid") base::Panicf("OID field json tag must be {} for {}", base::Q("oid"), name);

  const FieldDesc* version = FindField(desc, "Version");
  if (version == nullptr) base::Panicf("missing Version field for {}", name);
  if (version->Kind != FieldKind::kInt) base::Panicf("Version field must be int for {}", name);
  if (version->JsonKey != "version") {
    base::Panicf("Version field json tag must be {} for {}", base::Q("version"), name);
  }

  const FieldDesc* meta = FindField(desc, "Meta");
  if (meta == nullptr) base::Panicf("missing Meta field for {}", name);
  if (meta->Kind != FieldKind::kMetaMap && meta->Kind != FieldKind::kOptionalMetaMap) {
    base::Panicf("Meta field must be MetaMapType for {}", name);
  }

  bool duplicate = false;
  {
    base::MutexLock lock(reg.mu);
    // try_emplace leaves an existing entry alone, so the first registration of an otype stays in
    // force. The descriptions are copied in, so desc need not outlive the call.
    auto [it, inserted] =
        reg.byOType.try_emplace(desc.OType, vornObjDesc{desc, *oid, *version, *meta});
    duplicate = !inserted;
  }
  // The panic is raised outside the lock so a guard that catches it finds the
  // registry usable.
  if (duplicate) base::Panicf("otype {} already registered", base::Q(desc.OType));
}

}  // namespace

std::optional<vornObjDesc> getVornObjDesc(std::string_view otype) {
  Registry& reg = TheRegistry();
  base::MutexLock lock(reg.mu);
  auto it = reg.byOType.find(otype);
  if (it == reg.byOType.end()) return std::nullopt;
  // Returns a copy, which the caller can use after the lock is released.
  return it->second;
}

void SetVersion(VornObj& obj, int64_t version) {
  std::optional<vornObjDesc> desc = getVornObjDesc(obj.GetOType());
  if (!desc || !desc->VersionField.Addr) return;
  // Addr yields an untyped address; the cast to int64_t below relies on RegisterInto having
  // accepted only kInt version fields.
  void* field = desc->VersionField.Addr(obj);
  if (field == nullptr) return;  // an object of another type under this otype
  *static_cast<int64_t*>(field) = version;
}

base::Result<std::unique_ptr<VornObj>> FromJson(std::string_view jsonText) {
  auto m = json::Unmarshal<std::optional<json::Object>>(jsonText);
  if (!m) return m.error();
  // A JSON null is treated as an object without entries and so ends as "missing otype", not as a
  // type error.
  if (!m->has_value()) return FromJsonMap(json::Object{});
  return FromJsonMap(**m);
}

base::Result<std::unique_ptr<VornObj>> FromJsonMap(const json::Object& m) {
  auto otypeIt = m.find("otype");
  if (otypeIt == m.end() || !otypeIt->second.IsString()) return base::Error("missing otype");
  const std::string& otype = otypeIt->second.AsString();
  std::optional<vornObjDesc> desc = getVornObjDesc(otype);
  if (!desc) return base::Errorf("unknown otype: {}", otype);
  std::unique_ptr<VornObj> obj = desc->RType.New();
  // On failure the unique_ptr frees the partly filled object, so the caller gets only the error.
  if (auto r = desc->RType.Decode(m, *obj); !r) return r.error();
  return obj;
}

}  // namespace vornobj
