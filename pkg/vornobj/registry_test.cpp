/*
 * Checks type registration, its refusals, the descriptions of the stored types, version setting
 * and decoding by otype. Small malformed types, most of them made by one macro, each break a
 * single rule, and the panic text shows which check caught them. The registry is shared by the
 * whole process and has no removal, so the tests register shared types through guards that avoid a
 * second registration.
 */
#include "pkg/vornobj/registry.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "pkg/testutil/panictext.h"

namespace vornobj {
namespace {

// Malformed stored types, one fault each.

struct NotAVornObj {
  // With JSON fields and names this counts as a record, but lacking the VornObj base it fails the
  // second check.
  std::string OID;
  int64_t Version = 0;
  MetaMapType Meta;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oid", &NotAVornObj::OID), json::Field("version", &NotAVornObj::Version),
                        json::Field("meta", &NotAVornObj::Meta));
  }
  // The names stand in the same order as the entries of JsonFields(), since the two lists are
  // matched by position. The registry finds its required fields by these names.
  static constexpr std::array<std::string_view, 3> FieldNames() { return {"OID", "Version", "Meta"}; }
};

// The reverse fault: a VornObj without JsonFields() does not count as a record, so it is refused
// with the same message as a plain int64_t.
struct NoJsonDecl : VornObj {
  std::string_view GetOType() const override { return "nojson"; }
};

// A well-formed test type whose otype and fields come from the macro
// arguments, so each fault below is one changed argument.
#define KUV_TEST_OBJ(Name, otype, OIDT, oidName, oidKey, VersionT, versionName, versionKey, MetaT,  \
                     metaName)                                                                       \
  struct Name : VornObj {                                                                            \
    OIDT OID{};                                                                                      \
    VersionT Version{};                                                                              \
    MetaT Meta{};                                                                                    \
    std::string_view GetOType() const override { return otype; }                                     \
    static constexpr auto JsonFields() {                                                             \
      return json::Fields(json::Field(oidKey, &Name::OID), json::Field(versionKey, &Name::Version),  \
                          json::Field("meta", &Name::Meta));                                         \
    }                                                                                                \
    static constexpr std::array<std::string_view, 3> FieldNames() {                                  \
      return {oidName, versionName, metaName};                                                       \
    }                                                                                                \
  }

KUV_TEST_OBJ(EmptyOType, "", std::string, "OID", "oid", int64_t, "Version", "version", MetaMapType, "Meta");
// The macro names the C++ members OID, Version and Meta in each type; only the name reported by
// FieldNames() changes here. The registry goes by that name and so finds no OID, although the
// member and its key "oid" are there.
KUV_TEST_OBJ(NoOID, "t1", std::string, "Id", "oid", int64_t, "Version", "version", MetaMapType, "Meta");
KUV_TEST_OBJ(IntOID, "t2", int64_t, "OID", "oid", int64_t, "Version", "version", MetaMapType, "Meta");
KUV_TEST_OBJ(OIDKeyId, "t3", std::string, "OID", "id", int64_t, "Version", "version", MetaMapType, "Meta");
KUV_TEST_OBJ(NoVersion, "t4", std::string, "OID", "oid", int64_t, "Ver", "version", MetaMapType, "Meta");
// A 32-bit version is refused because SetVersion writes through an int64_t pointer, which would
// run past a narrower field.
KUV_TEST_OBJ(Int32Version, "t5", std::string, "OID", "oid", int32_t, "Version", "version", MetaMapType, "Meta");
KUV_TEST_OBJ(VersionKeyV, "t6", std::string, "OID", "oid", int64_t, "Version", "v", MetaMapType, "Meta");
KUV_TEST_OBJ(NoMeta, "t7", std::string, "OID", "oid", int64_t, "Version", "version", MetaMapType, "Metadata");
// json::Object is the base of MetaMapType and holds the same data, but the registry asks for the
// type itself, so the shape alone is not enough.
KUV_TEST_OBJ(PlainMapMeta, "t8", std::string, "OID", "oid", int64_t, "Version", "version", json::Object, "Meta");
// Uses the optional form of the meta field, the other kind that registration accepts besides a
// plain MetaMapType.
KUV_TEST_OBJ(Good, "goodtest", std::string, "OID", "oid", int64_t, "Version", "version",
             std::optional<MetaMapType>, "Meta");
// Well formed in itself; its only conflict is the otype it shares with Good.
KUV_TEST_OBJ(GoodTwin, "goodtest", std::string, "OID", "oid", int64_t, "Version", "version", MetaMapType, "Meta");
// Registered by no one: SetVersion leaves it alone.
KUV_TEST_OBJ(Unregistered, "unregistered", std::string, "OID", "oid", int64_t, "Version", "version",
             MetaMapType, "Meta");

using testutil::PanicText;

// The product registers the stored types in vstore at start-up; this test
// binary does it once for the tests that decode.
void RegisterStoredTypesOnce() {
  // The static's initialiser runs a single time, however many tests call this. A second pass would
  // panic on the first otype already registered, and calling it from each test that needs it lets
  // any test run alone.
  static const bool done = [] {
    for (const TypeDesc& t : AllVornObjTypes()) RegisterType(t);
    return true;
  }();
  (void)done;
}

TEST(RegistryTest, RegisterTypeRefusesMalformedTypesInCheckOrder) {
  struct Case {
    TypeDesc desc;
    std::string_view want;
  };
  // The rows follow the order of the checks in RegisterInto, from the record test to the meta
  // kind. Moving a check there need not fail a row, since each type has one fault; the messages
  // are what is pinned.
  const Case kCases[] = {
      {DescribeType<int64_t>("int64_t"), "vorn object must be a pointer for int64_t"},
      {DescribeType<NoJsonDecl>("NoJsonDecl"), "vorn object must be a pointer for NoJsonDecl"},
      {DescribeType<NotAVornObj>("NotAVornObj"), "vorn object must implement VornObj for NotAVornObj"},
      {DescribeType<EmptyOType>("EmptyOType"), "otype is empty for EmptyOType"},
      {DescribeType<NoOID>("NoOID"), "missing OID field for NoOID"},
      {DescribeType<IntOID>("IntOID"), "OID field must be string for IntOID"},
      {DescribeType<OIDKeyId>("OIDKeyId"), R"(OID field json tag must be "oid" for OIDKeyId)"},
      {DescribeType<NoVersion>("NoVersion"), "missing Version field for NoVersion"},
      {DescribeType<Int32Version>("Int32Version"), "Version field must be int for Int32Version"},
      {DescribeType<VersionKeyV>("VersionKeyV"), R"(Version field json tag must be "version" for VersionKeyV)"},
      {DescribeType<NoMeta>("NoMeta"), "missing Meta field for NoMeta"},
      {DescribeType<PlainMapMeta>("PlainMapMeta"), "Meta field must be MetaMapType for PlainMapMeta"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.desc.Name);
    EXPECT_EQ(PanicText([&] { RegisterType(c.desc); }), c.want);
  }
  // None of them was recorded.
  EXPECT_FALSE(getVornObjDesc("t1"));
  // This type passes all checks but the last one on the fields, so its absence shows that nothing
  // is stored until they have all passed.
  EXPECT_FALSE(getVornObjDesc("t8"));
}

TEST(RegistryTest, SecondRegistrationOfAnOTypePanics) {
  // The registry outlives the test, so when tests are repeated in one process the otype is already
  // there, and registering it again would panic outside PanicText.
  if (!getVornObjDesc("goodtest")) RegisterType(DescribeType<Good>("Good"));
  EXPECT_EQ(PanicText([] { RegisterType(DescribeType<GoodTwin>("GoodTwin")); }),
            R"(otype "goodtest" already registered)");
  auto desc = getVornObjDesc("goodtest");
  ASSERT_TRUE(desc);
  // The refused twin must not have replaced the first entry. This lookup also works only if the
  // lock was released before the panic was raised.
  EXPECT_EQ(desc->RType.Name, "Good");
}

TEST(RegistryTest, StoredTypesRegisterInOrderWithTheirFieldDescriptions) {
  std::vector<std::string> otypes;
  for (const TypeDesc& t : AllVornObjTypes()) otypes.push_back(t.OType);
  // The order is pinned as well as the set: the types are registered in the order of this list.
  EXPECT_EQ(otypes, (std::vector<std::string>{"client", "window", "workspace", "tab", "block", "layout",
                                              "mainserver", "job"}));
  RegisterStoredTypesOnce();
  EXPECT_EQ(PanicText([] { RegisterType(DescribeType<Job>("vornobj::Job")); }),
            R"(otype "job" already registered)");

  auto block = getVornObjDesc("block");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->OIDField.JsonKey, "oid");
  // Positions count from zero, so the third field has index 2.
  EXPECT_EQ(block->VersionField.Index, 2u);  // after oid and parentoref
  EXPECT_EQ(block->MetaField.Kind, FieldKind::kOptionalMetaMap);
  auto layout = getVornObjDesc("layout");
  ASSERT_TRUE(layout);
  // The layout type holds its map directly while the block type holds an optional one; both kinds
  // pass registration, and the description keeps them apart.
  EXPECT_EQ(layout->MetaField.Kind, FieldKind::kMetaMap);
  // ParseORef accepts "temp" as the otype of a reference, but no stored record type belongs to it,
  // so there is nothing to look up.
  EXPECT_FALSE(getVornObjDesc("temp"));
}

TEST(RegistryTest, StoredTypeFieldNamesLineUpWithTheirJsonKeys) {
  // Every stored record's key is its field name in lower case, so a
  // FieldNames() list out of step with JsonFields() shows here.
  for (const TypeDesc& t : AllVornObjTypes()) {
    SCOPED_TRACE(t.Name);
    // An empty field list would let the loop below pass without comparing anything.
    ASSERT_FALSE(t.Fields.empty());
    for (const FieldDesc& f : t.Fields) {
      std::string lower;
      // The cast to unsigned char is needed because std::tolower is undefined for negative values
      // other than EOF, which a plain char can hold. For example, "OID" becomes "oid".
      for (char c : f.Name) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
      EXPECT_EQ(lower, f.JsonKey) << f.Name;
    }
  }
}

TEST(RegistryTest, SetVersionGoesThroughTheRegisteredField) {
  RegisterStoredTypesOnce();
  Job j;
  SetVersion(j, 42);
  EXPECT_EQ(j.Version, 42);
  // The otype has no entry, so SetVersion returns without touching the object and reports nothing;
  // the version stays at its initial 0.
  Unregistered u;
  SetVersion(u, 42);
  EXPECT_EQ(u.Version, 0);
}

TEST(RegistryTest, FromJsonMapBuildsTheRecordOfTheOType) {
  RegisterStoredTypesOnce();
  // The key "x" matches no field and is ignored rather than refused. The ids are not UUIDs, which
  // decoding a record accepts; only parsing a reference checks that.
  auto obj = FromJson(R"({"otype":"tab","oid":"t1","version":2,"name":"main","blockids":["b1","b2"],"x":1})");
  ASSERT_TRUE(obj) << obj.error().message();
  // FromJson returns a pointer to the base, so the cast is what shows that the otype picked the
  // concrete type.
  auto* tab = dynamic_cast<Tab*>(obj->get());
  ASSERT_NE(tab, nullptr);
  EXPECT_EQ(tab->OID, "t1");
  EXPECT_EQ(tab->Version, 2);
  EXPECT_EQ(tab->Name, "main");
  EXPECT_EQ(tab->GetBlockORefs().size(), 2u);
}

TEST(RegistryTest, FromJsonReportsEachFailure) {
  RegisterStoredTypesOnce();
  struct Case {
    std::string_view json;
    std::string_view err;  // a prefix of the error text
  };
  // The rows stop at different stages. The last two fail while the text is read into a map; a
  // missing, null or non-text otype fails before the lookup; "temp" fails in the lookup; and the
  // block with a text version gets as far as decoding into its new object.
  const Case kCases[] = {
      {R"({"otype":5,"oid":"x"})", "missing otype"},
      {R"({"oid":"x"})", "missing otype"},
      {"null", "missing otype"},
      {R"({"otype":"temp"})", "unknown otype: temp"},
      {R"({"otype":"block","version":"one"})", "json: cannot unmarshal string into field \"version\""},
      {"[1]", "json: cannot unmarshal array"},
      {"{", "unexpected end of JSON input"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    auto r = FromJson(c.json);
    ASSERT_FALSE(r);
    // Only the start is compared, as the JSON errors may carry more detail after it. A message
    // shorter than the expected prefix simply compares unequal, since substr cuts at the end of
    // the text.
    EXPECT_EQ(r.error().message().substr(0, c.err.size()), c.err) << r.error().message();
  }
}

}  // namespace
}  // namespace vornobj
