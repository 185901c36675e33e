// Template machinery behind json.h's records and codecs. Included by json.h
// only; read json.h for the contract.
#pragma once

#include <array>
#include <charconv>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace json {
namespace internal {

template <typename T>
concept IsRecord = requires { T::JsonFields(); };

template <typename T>
concept CodecReadsNull = requires {
  { Codec<T>::kReadsNull } -> std::convertible_to<bool>;
} && Codec<T>::kReadsNull;

template <typename T>
concept CodecHasIsEmpty = requires(const T& v) {
  { Codec<T>::IsEmpty(v) } -> std::convertible_to<bool>;
};

template <typename T>
concept CodecHasTypeName = requires {
  { Codec<T>::TypeName() } -> std::convertible_to<std::string>;
};

template <typename T>
concept HasEmptyMethod = requires(const T& v) {
  { v.empty() } -> std::convertible_to<bool>;
};

// "pkg::Type" for a type without a name of its own, in the dotted form error
// texts use.
std::string DemangledName(const std::type_info& ti);

// Shortest text of a double / float in the wire form (see json.h).
void AppendDouble(std::string* out, double d);
void AppendFloat(std::string* out, float f);

// Parsing of a validated number literal for typed integer fields: its exact
// value; false when that is not an integer, or out of range.
bool ParseInt64Literal(std::string_view lit, int64_t* out);
bool ParseUint64Literal(std::string_view lit, uint64_t* out);
// False when too large for the type; a magnitude too small for it reads as
// zero with the literal's sign (1e-400 as 0, -1e-400 as -0).
bool ParseDoubleLiteral(std::string_view lit, double* out);
bool ParseFloatLiteral(std::string_view lit, float* out);

// The names error texts give integer types, by width and signedness:
// "int8" to "int64", "uint8" to "uint64".
template <typename I>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_signed_v<I>) {
    switch (sizeof(I)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(I)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}

template <typename T>
struct IsStdVector : std::false_type {};
template <typename E, typename A>
struct IsStdVector<std::vector<E, A>> : std::true_type {};

template <typename T>
struct IsStringMap : std::false_type {};
template <typename V, typename C, typename A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

}  // namespace internal

// The type's name in error texts ("int64", "[]string", "vornobj.TermSize").
template <typename T>
std::string TypeName() {
  if constexpr (internal::CodecHasTypeName<T>) {
    return std::string(Codec<T>::TypeName());
  } else {
    return internal::DemangledName(typeid(T));
  }
}

// True when an omit-when-empty key holding v is left out.
template <typename T>
bool IsEmptyValue(const T& v) {
  if constexpr (internal::CodecHasIsEmpty<T>) {
    return Codec<T>::IsEmpty(v);
  } else if constexpr (internal::HasEmptyMethod<T>) {
    return v.empty();
  } else {
    return false;
  }
}

template <typename T>
void WriteTo(Writer& w, const T& v) {
  Codec<T>::Write(w, v);
}

// A JSON null leaves a value unchanged unless its codec takes null itself
// (optional values, pointers, lists, maps, generic values, raw JSON).
template <typename T>
base::Result<> ReadFrom(Reader& r, T& v) {
  if constexpr (!internal::CodecReadsNull<T>) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kNull) return r.ReadNull();
  }
  return Codec<T>::Read(r, v);
}

// ---------------------------------------------------------------------------
// Scalars.

template <>
struct Codec<bool> {
  static void Write(Writer& w, bool v) { w.Bool(v); }
  static base::Result<> Read(Reader& r, bool& v) {
    auto b = r.ReadBool();
    if (!b) return b.error();
    v = *b;
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
  static std::string TypeName() { return "bool"; }
};

template <typename I>
struct Codec<I, std::enable_if_t<std::is_integral_v<I> && !std::is_same_v<I, bool>>> {
  static void Write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
  }
  static base::Result<> Read(Reader& r, I& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k != Value::Kind::kNumber) return r.TypeError(KindName(*k), TypeName());
    auto lit = r.ReadNumberText();
    if (!lit) return lit.error();
    if constexpr (std::is_signed_v<I>) {
      int64_t x = 0;
      if (!internal::ParseInt64Literal(*lit, &x) || !std::in_range<I>(x)) return Bad(r, *lit);
      v = static_cast<I>(x);
    } else {
      uint64_t x = 0;
      if (!internal::ParseUint64Literal(*lit, &x) || !std::in_range<I>(x)) return Bad(r, *lit);
      v = static_cast<I>(x);
    }
    return {};
  }
  static bool IsEmpty(I v) { return v == 0; }
  static std::string TypeName() { return std::string(internal::IntTypeName<I>()); }

 private:
  static base::Error Bad(Reader& r, std::string_view lit) {
    return r.TypeError(std::string("number ").append(lit), TypeName());
  }
};

template <typename F>
struct Codec<F, std::enable_if_t<std::is_same_v<F, double> || std::is_same_v<F, float>>> {
  static void Write(Writer& w, F v) {
    if constexpr (std::is_same_v<F, float>) {
      w.Float(v);
    } else {
      w.Double(v);
    }
  }
  static base::Result<> Read(Reader& r, F& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k != Value::Kind::kNumber) return r.TypeError(KindName(*k), TypeName());
    auto lit = r.ReadNumberText();
    if (!lit) return lit.error();
    bool ok;
    if constexpr (std::is_same_v<F, float>) {
      ok = internal::ParseFloatLiteral(*lit, &v);
    } else {
      ok = internal::ParseDoubleLiteral(*lit, &v);
    }
    if (!ok) return r.TypeError(std::string("number ").append(*lit), TypeName());
    return {};
  }
  static bool IsEmpty(F v) { return v == 0; }
  static std::string TypeName() { return std::is_same_v<F, float> ? "float32" : "float64"; }
};

template <>
struct Codec<std::string> {
  static void Write(Writer& w, const std::string& v) { w.String(v); }
  static base::Result<> Read(Reader& r, std::string& v) {
    auto s = r.ReadString();
    if (!s) return s.error();
    v = std::move(*s);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
  static std::string TypeName() { return "string"; }
};

template <>
struct Codec<Value> {
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const Value& v) { w.WriteValue(v); }
  static base::Result<> Read(Reader& r, Value& v) {
    auto x = r.ReadValue();
    if (!x) return x.error();
    v = std::move(*x);
    return {};
  }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
  static std::string TypeName() { return "interface {}"; }
};

template <>
struct Codec<RawMessage> {
  static constexpr bool kReadsNull = true;  // null is kept as the bytes "null"
  static void Write(Writer& w, const RawMessage& v) { w.Raw(v.bytes); }
  static base::Result<> Read(Reader& r, RawMessage& v) {
    auto x = r.ReadRaw();
    if (!x) return x.error();
    v.bytes.assign(x->data(), x->size());
    return {};
  }
  static bool IsEmpty(const RawMessage& v) { return v.empty(); }
  static std::string TypeName() { return "json.RawMessage"; }
};

// ---------------------------------------------------------------------------
// Containers.

// A JSON null empties a list (the list stands for one that may be nil).
template <typename E, typename A>
struct Codec<std::vector<E, A>> {
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const std::vector<E, A>& v) {
    w.BeginArray();
    for (const E& e : v) WriteTo(w, e);
    w.EndArray();
  }
  static base::Result<> Read(Reader& r, std::vector<E, A>& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kNull) {
      v.clear();
      return r.ReadNull();
    }
    if (*k != Value::Kind::kArray) return r.TypeError(KindName(*k), TypeName());
    if (auto b = r.BeginArray(); !b) return b;
    v.clear();
    for (;;) {
      auto more = r.NextElement();
      if (!more) return more.error();
      if (!*more) return {};
      E& e = v.emplace_back();
      if (auto res = ReadFrom(r, e); !res) return res;
    }
  }
  static bool IsEmpty(const std::vector<E, A>& v) { return v.empty(); }
  static std::string TypeName() { return "[]" + json::TypeName<E>(); }
};

// Keys are written in ascending byte order (the order of std::map with a
// byte-wise comparison); decoding adds to the map, a later key replacing an
// earlier one. A JSON null empties the map.
template <typename V, typename C, typename A>
struct Codec<std::map<std::string, V, C, A>> {
  using M = std::map<std::string, V, C, A>;
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const M& m) {
    w.BeginObject();
    for (const auto& [k, v] : m) {
      w.Key(k);
      WriteTo(w, v);
    }
    w.EndObject();
  }
  static base::Result<> Read(Reader& r, M& m) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kNull) {
      m.clear();
      return r.ReadNull();
    }
    if (*k != Value::Kind::kObject) return r.TypeError(KindName(*k), TypeName());
    if (auto b = r.BeginObject(); !b) return b;
    std::string key;
    for (;;) {
      auto more = r.NextKey(&key);
      if (!more) return more.error();
      if (!*more) return {};
      V v{};
      if (auto res = ReadFrom(r, v); !res) return res;
      m.insert_or_assign(std::move(key), std::move(v));
      key.clear();
    }
  }
  static bool IsEmpty(const M& m) { return m.empty(); }
  static std::string TypeName() { return "map[string]" + json::TypeName<V>(); }
};

// Absent is written as null and null reads as absent. An optional list or map
// counts as empty when absent or empty; any other optional only when absent.
template <typename T>
struct Codec<std::optional<T>> {
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const std::optional<T>& v) {
    if (v) {
      WriteTo(w, *v);
    } else {
      w.Null();
    }
  }
  static base::Result<> Read(Reader& r, std::optional<T>& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kNull) {
      v.reset();
      return r.ReadNull();
    }
    if (!v) v.emplace();
    return ReadFrom(r, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) {
    if (!v) return true;
    if constexpr (internal::IsStdVector<T>::value || internal::IsStringMap<T>::value) {
      return v->empty();
    } else {
      return false;
    }
  }
  static std::string TypeName() { return json::TypeName<T>(); }
};

// Decoding never writes through a pointer it did not make: the pointee may be
// shared, so a present value is copied, decoded into, and the copy installed.
template <typename T>
struct Codec<std::shared_ptr<T>> {
  static constexpr bool kReadsNull = true;
  static void Write(Writer& w, const std::shared_ptr<T>& v) {
    if (v) {
      WriteTo(w, *v);
    } else {
      w.Null();
    }
  }
  static base::Result<> Read(Reader& r, std::shared_ptr<T>& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k == Value::Kind::kNull) {
      v.reset();
      return r.ReadNull();
    }
    std::shared_ptr<T> fresh;
    if constexpr (std::is_copy_constructible_v<T>) {
      fresh = v ? std::make_shared<T>(*v) : std::make_shared<T>();
    } else {
      fresh = std::make_shared<T>();
    }
    if (auto res = ReadFrom(r, *fresh); !res) return res;
    v = std::move(fresh);
    return {};
  }
  static bool IsEmpty(const std::shared_ptr<T>& v) { return !v; }
  static std::string TypeName() { return json::TypeName<T>(); }
};

// ---------------------------------------------------------------------------
// Records.

namespace internal {

// The JSON keys of record T with those of embedded records in place.
template <typename T>
constexpr size_t FlatKeyCount();

template <typename T, size_t I>
constexpr size_t FieldKeyCount() {
  constexpr auto f = std::get<I>(T::JsonFields());
  if constexpr (f.embed) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    return FlatKeyCount<M>();
  } else {
    return 1;
  }
}

template <typename T, size_t... I>
constexpr size_t FlatKeyCountImpl(std::index_sequence<I...>) {
  return (size_t{0} + ... + FieldKeyCount<T, I>());
}

template <typename T>
constexpr size_t FlatKeyCount() {
  return FlatKeyCountImpl<T>(
      std::make_index_sequence<std::tuple_size_v<decltype(T::JsonFields())>>{});
}

template <typename T, size_t N>
constexpr void CollectKeys(std::array<std::string_view, N>& out, size_t& n);

template <typename T, size_t I, size_t N>
constexpr void CollectFieldKeys(std::array<std::string_view, N>& out, size_t& n) {
  constexpr auto f = std::get<I>(T::JsonFields());
  if constexpr (f.embed) {
    using M = std::remove_cvref_t<decltype(std::declval<T&>().*(f.member))>;
    CollectKeys<M>(out, n);
  } else {
    out[n++] = f.key;
  }
}

template <typename T, size_t N, size_t... I>
constexpr void CollectKeysImpl(std::array<std::string_view, N>& out, size_t& n,
                               std::index_sequence<I...>) {
  (CollectFieldKeys<T, I>(out, n), ...);
}

template <typename T, size_t N>
constexpr void CollectKeys(std::array<std::string_view, N>& out, size_t& n) {
  CollectKeysImpl<T>(out, n,
                     std::make_index_sequence<std::tuple_size_v<decltype(T::JsonFields())>>{});
}

template <typename T>
constexpr bool KeysAreDistinct() {
  constexpr size_t kN = FlatKeyCount<T>();
  std::array<std::string_view, kN> keys{};
  size_t n = 0;
  CollectKeys<T>(keys, n);
  for (size_t i = 0; i < kN; ++i) {
    for (size_t j = i + 1; j < kN; ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

}  // namespace internal

template <typename T>
struct Codec<T, std::enable_if_t<internal::IsRecord<T>>> {
  static constexpr auto kFields = T::JsonFields();
  static_assert(internal::KeysAreDistinct<T>(),
                "a record declares a JSON key twice (embedded records included)");

  static void Write(Writer& w, const T& v) {
    w.BeginObject();
    WriteFields(w, v);
    w.EndObject();
  }

  static base::Result<> Read(Reader& r, T& v) {
    auto k = r.Peek();
    if (!k) return k.error();
    if (*k != Value::Kind::kObject) return r.TypeError(KindName(*k), TypeName());
    if (auto b = r.BeginObject(); !b) return b;
    std::string key;
    for (;;) {
      auto more = r.NextKey(&key);
      if (!more) return more.error();
      if (!*more) return {};
      base::Result<> res;
      if (!ReadKey(r, v, key, &res)) res = r.Skip();
      if (!res) return res;
    }
  }

  static bool IsEmpty(const T&) { return false; }  // a record by value is always written
  static std::string TypeName() {
    if constexpr (requires { T::kJsonTypeName; }) {
      return std::string(T::kJsonTypeName);
    } else {
      return internal::DemangledName(typeid(T));
    }
  }

  // The keys of v, written inside an object the caller opened.
  static void WriteFields(Writer& w, const T& v) { WriteAll(w, v, Indices{}); }

  // Decodes the value of key into v when v declares key (directly or through
  // an embedded record); false when it does not.
  static bool ReadKey(Reader& r, T& v, std::string_view key, base::Result<>* res) {
    return ReadAny(r, v, key, res, Indices{});
  }

 private:
  using Indices = std::make_index_sequence<std::tuple_size_v<decltype(kFields)>>;

  template <size_t... I>
  static void WriteAll([[maybe_unused]] Writer& w, [[maybe_unused]] const T& v,
                       std::index_sequence<I...>) {
    (WriteField<I>(w, v), ...);
  }

  template <size_t... I>
  static bool ReadAny([[maybe_unused]] Reader& r, [[maybe_unused]] T& v,
                      [[maybe_unused]] std::string_view key, [[maybe_unused]] base::Result<>* res,
                      std::index_sequence<I...>) {
    return (ReadField<I>(r, v, key, res) || ...);
  }

  template <size_t I>
  static void WriteField(Writer& w, const T& v) {
    constexpr auto f = std::get<I>(kFields);
    const auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (f.embed) {
      Codec<M>::WriteFields(w, m);
    } else {
      if constexpr ((f.flags & kOmitEmpty) != 0) {
        if (IsEmptyValue(m)) return;
      }
      w.Key(f.key);
      WriteTo(w, m);
    }
  }

  template <size_t I>
  static bool ReadField(Reader& r, T& v, std::string_view key, base::Result<>* res) {
    constexpr auto f = std::get<I>(kFields);
    auto& m = v.*(f.member);
    using M = std::remove_cvref_t<decltype(m)>;
    if constexpr (f.embed) {
      return Codec<M>::ReadKey(r, m, key, res);
    } else {
      if (key != f.key) return false;
      r.PushField(f.key);
      *res = ReadFrom(r, m);
      r.PopField();
      return true;
    }
  }
};

// ---------------------------------------------------------------------------
// Entry points.

template <typename T>
base::Result<std::string> TryMarshal(const T& v) {
  std::string out;
  out.reserve(256);
  Writer w(&out);
  WriteTo(w, v);
  if (w.error()) return *w.error();
  return out;
}

template <typename T>
std::string Marshal(const T& v) {
  std::string out;
  out.reserve(256);
  Writer w(&out);
  WriteTo(w, v);
  return out;
}

template <typename T>
std::string MarshalIndent(const T& v) {
  return Indent(Marshal(v));
}

namespace internal {
// After a failed typed decode: the text's syntax error when it has one (a
// malformed text is reported as such, whatever the decoder met first), else
// the decoder's error.
base::Error PreferSyntaxError(std::string_view text, const ParseOptions& opts,
                              const base::Error& decode_err);

template <typename T>
base::Result<> DecodeWhole(std::string_view text, T& v, const ParseOptions& opts) {
  Reader r(text, opts);
  base::Result<> res = ReadFrom(r, v);
  if (res) res = r.Finish();
  if (!res) return PreferSyntaxError(text, opts, res.error());
  return {};
}
}  // namespace internal

// *out changes only when the whole text decodes (for copyable T).
template <typename T>
base::Result<> UnmarshalInto(std::string_view text, T* out, const ParseOptions& opts) {
  if constexpr (std::is_copy_constructible_v<T> && std::is_move_assignable_v<T>) {
    T tmp(*out);
    if (auto res = internal::DecodeWhole(text, tmp, opts); !res) return res;
    *out = std::move(tmp);
    return {};
  } else {
    return internal::DecodeWhole(text, *out, opts);
  }
}

template <typename T>
base::Result<T> Unmarshal(std::string_view text, const ParseOptions& opts) {
  T v{};
  if (auto res = internal::DecodeWhole(text, v, opts); !res) return res.error();
  return v;
}

}  // namespace json
