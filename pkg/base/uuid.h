// UUIDs: random (version 4) and time-ordered (version 7) identifiers.
//
// Text forms accepted by Parse, hex digits in either case:
//   xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx          (canonical, 36 characters)
//   xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx              (32 hex digits)
//   {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}        (canonical in braces)
//   urn:uuid:xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx (prefix in either case)
// Errors: "invalid UUID length: %d", "invalid UUID format",
// "invalid urn prefix: %q". String() is the canonical lower-case form.
//
// Version 7 values made by one process are strictly increasing: the 48-bit
// Unix time in milliseconds is followed by a 12-bit sub-millisecond sequence,
// the rest is random.
//
// Thread safety: UUID is a value; the constructors may be called from any
// thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/result.h"

namespace base {

class UUID {
 public:
  UUID() = default;  // the nil UUID
  explicit UUID(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

  // A random version-4 UUID. Panics when the random source fails (the kernel
  // refused getrandom): nothing can go on without ids.
  static UUID NewV4();
  // The same, with the random source's failure as a value.
  static Result<UUID> NewRandom();
  // A time-ordered version-7 UUID, or the random source's error.
  static Result<UUID> NewV7();

  static Result<UUID> Parse(std::string_view text);

  std::string String() const;
  const std::array<uint8_t, 16>& bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return *this == UUID(); }

  friend bool operator==(const UUID&, const UUID&) = default;
  friend auto operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

}  // namespace base

template <>
struct fmt::formatter<base::UUID> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const base::UUID& u, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(u.String(), ctx);
  }
};
