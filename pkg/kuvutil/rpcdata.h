// Encoding and decoding of the data of RPC messages.
//
// Data is decoded into its declared type. An integer field takes the exact
// value of its literal (json.h): 1.0 and 1e3 are 1 and 1000, an integer
// beyond 2^53 stays exact, 1.5 is refused. Generic values (json::Value,
// MetaSettingsType's kept literals) hold the double a number denotes, as if
// read generically and written out again; a number beyond the range of a
// double fails there.
//
// Absent data (an empty json::RawMessage) leaves the target as it is, which
// for a new value is the type's zero value.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "pkg/base/result.h"
#include "pkg/json/json.h"
#include "pkg/kuvrpc/rpctypes.h"

namespace kuvutil {

// Decodes data into *out as described above; the error is the JSON layer's.
template <typename T>
base::Result<> DecodeRpcData(const json::RawMessage& data, T* out) {
  if (data.empty()) return {};
  return json::UnmarshalInto(data.bytes, out, json::ParseOptions{.KeptNumbersAsDouble = true});
}

namespace internal {

// The data of a value; checked: the JSON writer's error for a number JSON
// cannot carry, else null in its place.
template <typename T>
base::Result<json::RawMessage> RpcData(const T& v, bool checked) {
  if constexpr (std::is_same_v<T, json::RawMessage>) {
    return v;
  } else if constexpr (std::is_same_v<T, json::Value>) {
    if (v.IsNull()) return json::RawMessage{};
    if (!checked) return json::RawMessage{json::Write(v)};
    auto text = json::TryWrite(v);
    if (!text) return text.error();
    return json::RawMessage{std::move(*text)};
  } else {
    if (!checked) return json::RawMessage{json::Marshal(v)};
    auto text = json::TryMarshal(v);
    if (!text) return text.error();
    return json::RawMessage{std::move(*text)};
  }
}

template <typename Decl, typename... A>
base::Result<json::RawMessage> CommandData(bool checked, A&&... args) {
  using Args = typename Decl::Args;
  static_assert(sizeof...(A) == std::tuple_size_v<Args>, "wrong number of arguments for this command");
  if constexpr (sizeof...(A) == 0) {
    return json::RawMessage{};
  } else if constexpr (sizeof...(A) == 1) {
    using A0 = std::tuple_element_t<0, Args>;
    if constexpr ((std::is_same_v<std::remove_cvref_t<A>, A0> && ...)) {
      return RpcData(args..., checked);
    } else {
      const A0 typed(std::forward<A>(args)...);
      return RpcData(typed, checked);
    }
  } else {
    Args typed(std::forward<A>(args)...);
    kuvrpc::MultiArg multi;
    std::optional<base::Error> err;
    std::apply(
        [&](const auto&... a) {
          auto add = [&](const auto& one) {
            base::Result<json::RawMessage> data = RpcData(one, checked);
            if (!data) {
              if (!err) err = data.error();
              return;
            }
            // Each argument is written whole, null included.
            multi.Args.push_back(data->empty() ? json::RawMessage{"null"} : std::move(*data));
          };
          (add(a), ...);
        },
        typed);
    if (err) return *err;
    return RpcData(multi, checked);
  }
}

}  // namespace internal

// The data of a value: its JSON text. A null json::Value is no data (empty),
// as is an empty json::RawMessage; a null pointer or absent optional is
// present data "null". A number JSON cannot carry (NaN, infinities) is the
// JSON writer's error, and nothing is to be sent.
template <typename T>
base::Result<json::RawMessage> EncodeRpcData(const T& v) {
  return internal::RpcData(v, true);
}

// The same for values that hold no such number, which it writes as null.
template <typename T>
json::RawMessage MarshalRpcData(const T& v) {
  return *internal::RpcData(v, false);
}

// The request data of command Decl called with args: none for no argument,
// the argument's data for one, a kuvrpc::MultiArg {"args": [...]} for
// several. The arguments are converted to the declared types first. Fails
// as EncodeRpcData does.
template <typename Decl, typename... A>
base::Result<json::RawMessage> TryEncodeCommandData(A&&... args) {
  return internal::CommandData<Decl>(true, std::forward<A>(args)...);
}

// The same for arguments that hold no such number, which it writes as null.
template <typename Decl, typename... A>
json::RawMessage EncodeCommandData(A&&... args) {
  return *internal::CommandData<Decl>(false, std::forward<A>(args)...);
}

}  // namespace kuvutil
