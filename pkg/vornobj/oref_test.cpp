/*
 * Checks parsing, printing, JSON coding and ordering of ORef. Table-driven cases go through
 * ParseORef directly, and further tests send the same kind of text through the JSON codec, both
 * alone and as a record field. Decoding tests start from a filled reference, so that a reset to
 * empty can be told from a value left as it was.
 */
#include "pkg/vornobj/oref.h"

#include <gtest/gtest.h>

#include <map>

namespace vornobj {
namespace {

constexpr std::string_view kUuid = "0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f";

TEST(ORefTest, ParseORefAcceptsKnownTypesAndKeepsTheTextAsWritten) {
  struct Case {
    std::string_view in;
    std::string_view otype;
    std::string_view oid;
  };
  // The last three inputs are the upper-case, braced and hyphen-free spellings of an id; they must
  // come back unchanged, which the String() comparison below confirms for the whole text.
  const Case kCases[] = {
      {"block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f", "block", kUuid},
      {"temp:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f", "temp", kUuid},
      {"builder:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f", "builder", kUuid},
      {"tab:0B5B5C6E-5E7A-4A3C-9F1D-2A8E6B1C3D4F", "tab", "0B5B5C6E-5E7A-4A3C-9F1D-2A8E6B1C3D4F"},
      {"job:{0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f}", "job", "{0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f}"},
      {"layout:0b5b5c6e5e7a4a3c9f1d2a8e6b1c3d4f", "layout", "0b5b5c6e5e7a4a3c9f1d2a8e6b1c3d4f"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseORef(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->OType, c.otype);
    EXPECT_EQ(r->OID, c.oid);
    EXPECT_EQ(r->String(), c.in);
  }
}

TEST(ORefTest, ParseORefNamesTheFirstFailingCheck) {
  struct Case {
    std::string_view in;
    std::string_view err;
  };
  // Some inputs have more than one fault, to pin the order of the checks. "block1:x" has a bad
  // otype and a bad id, yet only the otype is reported; ":" has the right number of parts and so
  // fails on its empty otype, not as a malformed reference.
  const Case kCases[] = {
      {"", R"(invalid object reference: "")"},
      {"block", R"(invalid object reference: "block")"},
      {"block:a:b", R"(invalid object reference: "block:a:b")"},
      {"block:urn:uuid:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f",
       R"(invalid object reference: "block:urn:uuid:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f")"},
      {":", R"(invalid object type: "")"},
      {"Block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f", R"(invalid object type: "Block")"},
      {"block1:x", R"(invalid object type: "block1")"},
      {"blocks:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f", R"(unknown object type: "blocks")"},
      {"block:", R"(invalid object id: "")"},
      {"block:not-a-uuid", R"(invalid object id: "not-a-uuid")"},
      {"block:\n", R"(invalid object id: "\n")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto r = ParseORef(c.in);
    // A fatal check, because the next line reads the error, which exists only on failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ORefTest, EmptyReferenceHasEmptyTextAndEmptyJsonString) {
  // These three differ under ==, which compares both members, yet each counts as empty and is
  // written as the same empty text.
  const ORef halves[] = {ORef{}, ORef{"block", ""}, ORef{"", std::string(kUuid)}};
  for (const ORef& ref : halves) {
    EXPECT_TRUE(ref.IsEmpty());
    EXPECT_EQ(ref.String(), "");
    EXPECT_EQ(json::Marshal(ref), R"("")");
  }
  ORef full{"block", std::string(kUuid)};
  EXPECT_FALSE(full.IsEmpty());
  EXPECT_EQ(json::Marshal(full), R"("block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f")");
}

// The second field carries the omit-when-empty mark and the first does not, so one record shows
// both ways of writing a reference.
struct RefHolder {
  ORef Ref;
  ORef Other;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("oref", &RefHolder::Ref),
                        json::Field("other", &RefHolder::Other, json::kOmitEmpty));
  }
};

TEST(ORefTest, ReferenceFieldIsAlwaysWrittenAsString) {
  RefHolder h;
  // Other is left empty on purpose: the codec's IsEmpty returns false, so the mark does not drop
  // the field.
  h.Ref = ORef{"tab", std::string(kUuid)};
  EXPECT_EQ(json::Marshal(h),
            R"({"oref":"tab:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f","other":""})");
}

TEST(ORefTest, DecodingAcceptsStringOrNull) {
  const ORef kPrior{"tab", std::string(kUuid)};
  struct Case {
    std::string_view json;
    ORef want;
  };
  const Case kCases[] = {
      {R"(null)", ORef{}},
      {R"("")", ORef{}},
      {R"("block:0b5b5c6e-5e7a-4a3c-9f1d-2a8e6b1c3d4f")", ORef{"block", std::string(kUuid)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    // Without a prior value, a decoder that ignored null would pass the first case too.
    ORef ref = kPrior;
    auto r = json::UnmarshalInto(c.json, &ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ref, c.want);
  }
  // Inside a record, null also resets the reference.
  RefHolder h;
  h.Ref = kPrior;
  ASSERT_TRUE(json::UnmarshalInto(R"({"oref":null})", &h));
  EXPECT_TRUE(h.Ref.IsEmpty());
}

TEST(ORefTest, DecodingRefusesBadTextAndOtherKindsAndKeepsThePriorValue) {
  const ORef kPrior{"tab", std::string(kUuid)};
  ORef ref = kPrior;
  // The id "x" is invalid as well, but the otype is checked first and decides the message.
  auto r = json::UnmarshalInto(R"("blocks:x")", &ref);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(unknown object type: "blocks")");
  EXPECT_EQ(ref, kPrior);

  r = json::UnmarshalInto("42", &ref);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot unmarshal number"), std::string::npos)
      << r.error().message();
  EXPECT_EQ(ref, kPrior);

  // Inside a record the type error names the field as its target, unlike the top-level error for
  // 42 above.
  auto field = json::Unmarshal<RefHolder>(R"({"oref":{"otype":"block"}})");
  ASSERT_FALSE(field);
  EXPECT_NE(field.error().message().find("cannot unmarshal object into field"), std::string::npos)
      << field.error().message();
}

TEST(ORefTest, ServesAsMapKey) {
  std::map<ORef, int> m;
  // The short ids are fine here because building an ORef directly checks nothing; only ParseORef
  // validates. The defaulted ordering compares OType and then OID, so "a" and "b" are two keys and
  // the third assignment overwrites the first.
  m[ORef{"block", "a"}] = 1;
  m[ORef{"block", "b"}] = 2;
  m[ORef{"block", "a"}] = 3;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(ORef{"block", "a"}), 3);
}

}  // namespace
}  // namespace vornobj
