// Value: the generic JSON value.
#include <string>
#include <utility>
#include <vector>

#include "pkg/json/json.h"
#include "pkg/json/text_impl.h"

namespace json {

using internal::LiteralToDouble;
using internal::ValidNumberLiteral;

// Implements a JSON value as a kind_, a text_ flag and a union u_ that holds a small value or one
// owning heap pointer. A number is either a double in u_.d or, with text_ set, its literal in
// u_.s, so code that touches the union has to look at text_ as well as kind_. The As... accessors
// panic on the wrong kind, while Find answers null. Copying, freeing and comparing walk the tree
// with a work list on the heap, so nesting depth does not use up the call stack.
std::string_view KindName(Value::Kind k) {
  switch (k) {
    case Value::Kind::kNull: return "null";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kNumber: return "number";
    case Value::Kind::kString: return "string";
    case Value::Kind::kArray: return "array";
    case Value::Kind::kObject: return "object";
  }
  return "unknown";
}

// Strings, arrays and objects live on the heap; u_ holds the owning pointer, which Destroy frees
// according to kind_.
Value::Value(std::string s) : kind_(Kind::kString) { u_.s = new std::string(std::move(s)); }
Value::Value(std::string_view s) : kind_(Kind::kString) { u_.s = new std::string(s); }
// A null pointer sets neither kind_ nor u_, so the value stays as the members' defaults leave it
// instead of reading from null.
Value::Value(const char* s) {
  if (s != nullptr) {
    kind_ = Kind::kString;
    u_.s = new std::string(s);
  }
}
Value::Value(Array a) : kind_(Kind::kArray) { u_.a = new Array(std::move(a)); }
Value::Value(Object o) : kind_(Kind::kObject) { u_.o = new Object(std::move(o)); }

// Keeps the literal exactly as given, digits and exponent included. The check up front is what
// lets AsNumber convert the text, and WriteValue emit it unquoted, without looking at it again;
// text that is not a whole JSON number panics.
Value Value::NumberText(std::string text) {
  if (!ValidNumberLiteral(text)) base::Panicf("json: {:?} is not a number literal", text);
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = true;
  v.u_.s = new std::string(std::move(text));
  return v;
}

// 2^53 = 9007199254740992. Up to this magnitude a double holds each integer exactly; 2^53 + 1 is
// the first that it cannot.
constexpr int64_t kExactDouble = int64_t{1} << 53;

// Integers within the exact range are stored as doubles, others as decimal text, so no digit is
// lost: 9007199254740993 becomes the text "9007199254740993".
void Value::InitInt(int64_t i) {
  kind_ = Kind::kNumber;
  if (i >= -kExactDouble && i <= kExactDouble) {
    u_.d = static_cast<double>(i);
  } else {
    text_ = true;
    u_.s = new std::string(std::to_string(i));
  }
}

// The limit is cast to unsigned so that both sides compare as uint64_t; there is no lower bound to
// test.
void Value::InitUint(uint64_t i) {
  kind_ = Kind::kNumber;
  if (i <= static_cast<uint64_t>(kExactDouble)) {
    u_.d = static_cast<double>(i);
  } else {
    text_ = true;
    u_.s = new std::string(std::to_string(i));
  }
}

// Copies without recursion (see DestroyDeep): containers are made empty and
// filled from a work list. A list's elements are reserved up front, so the
// addresses kept in the work list stay valid.
void Value::CopyFrom(const Value& o) {
  // Pairs of a non-empty source container and its copy, which already exists but is still empty.
  std::vector<std::pair<const Value*, Value*>> work;
  // Copies one node and queues its children if it has some. text_ is tested along with the string
  // kind because number text also lives in u_.s; copying the union as it is would leave two owners
  // of one string.
  auto shallow = [&work](const Value& src, Value& dst) {
    dst.kind_ = src.kind_;
    dst.text_ = src.text_;
    if (src.text_ || src.kind_ == Kind::kString) {
      dst.u_.s = new std::string(*src.u_.s);
    } else if (src.kind_ == Kind::kArray) {
      dst.u_.a = new Array();
      if (!src.u_.a->empty()) work.emplace_back(&src, &dst);
    } else if (src.kind_ == Kind::kObject) {
      dst.u_.o = new Object();
      if (!src.u_.o->empty()) work.emplace_back(&src, &dst);
    } else {
      dst.u_ = src.u_;
    }
  };
  shallow(o, *this);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    if (src->kind_ == Kind::kArray) {
      dst->u_.a->reserve(src->u_.a->size());
      for (const Value& c : *src->u_.a) shallow(c, dst->u_.a->emplace_back());
    } else {
      // Addresses of entries already added sit in the work list, so Object has to keep its entries
      // in place while further keys go in. The end position is a good hint because the source
      // yields its keys in the order the copy wants.
      for (const auto& [k, c] : *src->u_.o) shallow(c, dst->u_.o->try_emplace(dst->u_.o->end(), k)->second);
    }
  }
}

// The copy is finished before this value changes, so a failed allocation leaves it as it was, and
// o may be a part of this value.
Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // o may live inside this value (v = std::move(v.AsArray()[0])): take it
    // out before freeing what this holds.
    Value tmp(std::move(o));
    // Relies on the order of the kinds: from kString on they own heap storage. A number owns some
    // only when text_ is set.
    if (kind_ >= Kind::kString || text_) Destroy();
    kind_ = tmp.kind_;
    text_ = tmp.text_;
    u_ = tmp.u_;
    // tmp gives up the pointer here; otherwise its destructor would free what this value now
    // holds.
    tmp.kind_ = Kind::kNull;
    tmp.text_ = false;
  }
  return *this;
}

// Ends as null, so a second call finds nothing to free.
void Value::Destroy() noexcept {
  if (text_ || kind_ == Kind::kString) {
    delete u_.s;
  } else if (kind_ == Kind::kArray || kind_ == Kind::kObject) {
    DestroyDeep();
  }
  kind_ = Kind::kNull;
  text_ = false;
}

// Frees a tree without recursion, so that a deeply nested value (up to the
// parser's depth limit) cannot exhaust the stack.
void Value::DestroyDeep() noexcept {
  // Holds nested containers taken out of their parents. For [[1],[2,[3]]] the root gives up [1]
  // and [2,[3]] and is deleted, then [2,[3]] gives up [3], so each delete meets only scalars and
  // strings.
  std::vector<Value> work;
  auto unlink = [&work](Value& v) {
    if (v.kind_ == Kind::kArray) {
      for (Value& c : *v.u_.a) {
        // Only arrays and objects are moved out; strings and number texts are freed with the
        // container, which takes no further depth.
        if (c.kind_ >= Kind::kArray) work.push_back(std::move(c));
      }
      delete v.u_.a;
    } else {
      for (auto& kv : *v.u_.o) {
        if (kv.second.kind_ >= Kind::kArray) work.push_back(std::move(kv.second));
      }
      delete v.u_.o;
    }
    // The container is gone, so v must read as null before its destructor runs.
    v.kind_ = Kind::kNull;
  };
  unlink(*this);
  while (!work.empty()) {
    // Taken out of the list first, because unlink pushes to work and may move its elements.
    Value v = std::move(work.back());
    work.pop_back();
    unlink(v);
  }
}

bool Value::AsBool() const {
  if (kind_ != Kind::kBool) base::Panicf("json: AsBool on a {} value", KindName(kind_));
  return u_.b;
}

// Number text is converted anew on each call and may be rounded to the nearest double.
double Value::AsNumber() const {
  if (kind_ != Kind::kNumber) base::Panicf("json: AsNumber on a {} value", KindName(kind_));
  if (!text_) return u_.d;
  double d = 0;
  // Conversion fails only on overflow, so the sign of the literal picks the infinity: "1e999"
  // gives HUGE_VAL and "-1e999" gives -HUGE_VAL.
  if (!LiteralToDouble(*u_.s, &d)) d = (*u_.s)[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  return d;
}

const std::string& Value::AsString() const {
  if (kind_ != Kind::kString) base::Panicf("json: AsString on a {} value", KindName(kind_));
  return *u_.s;
}

const Array& Value::AsArray() const {
  if (kind_ != Kind::kArray) base::Panicf("json: AsArray on a {} value", KindName(kind_));
  return *u_.a;
}

Array& Value::AsArray() {
  if (kind_ != Kind::kArray) base::Panicf("json: AsArray on a {} value", KindName(kind_));
  return *u_.a;
}

const Object& Value::AsObject() const {
  if (kind_ != Kind::kObject) base::Panicf("json: AsObject on a {} value", KindName(kind_));
  return *u_.o;
}

Object& Value::AsObject() {
  if (kind_ != Kind::kObject) base::Panicf("json: AsObject on a {} value", KindName(kind_));
  return *u_.o;
}

// A value that is not an object is treated like a missing key: both give null, with no panic. The
// pointer refers into this object and is good only while that entry exists.
const Value* Value::Find(std::string_view key) const {
  if (kind_ != Kind::kObject) return nullptr;
  auto it = u_.o->find(key);
  return it == u_.o->end() ? nullptr : &it->second;
}

// Compares pairs from a work list and stops at the first difference. Children are queued only
// after their containers agree in size, and the values are equal once the list runs empty.
bool operator==(const Value& a, const Value& b) {
  // Without recursion, like copying and freeing.
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (x->kind_ != y->kind_) return false;
    switch (x->kind_) {
      case Value::Kind::kNull: break;
      case Value::Kind::kBool:
        if (x->u_.b != y->u_.b) return false;
        break;
      case Value::Kind::kNumber:
        // Equal literals settle the matter without a conversion. Otherwise the values count, not
        // the spelling: the texts "1e2" and "100" are equal, and so are the text "1.0" and a
        // stored double 1.
        if (x->text_ && y->text_ && *x->u_.s == *y->u_.s) break;
        if (x->AsNumber() != y->AsNumber()) return false;
        break;
      case Value::Kind::kString:
        if (*x->u_.s != *y->u_.s) return false;
        break;
      case Value::Kind::kArray: {
        const Array& xa = *x->u_.a;
        const Array& ya = *y->u_.a;
        if (xa.size() != ya.size()) return false;
        for (size_t i = 0; i < xa.size(); ++i) work.emplace_back(&xa[i], &ya[i]);
        break;
      }
      case Value::Kind::kObject: {
        const Object& xo = *x->u_.o;
        const Object& yo = *y->u_.o;
        if (xo.size() != yo.size()) return false;
        // The sizes are equal, so testing xi alone keeps yi in range as well. Walking in step
        // relies on both objects yielding equal key sets in the same order.
        for (auto xi = xo.begin(), yi = yo.begin(); xi != xo.end(); ++xi, ++yi) {
          if (xi->first != yi->first) return false;
          work.emplace_back(&xi->second, &yi->second);
        }
        break;
      }
    }
  }
  return true;
}

}  // namespace json
