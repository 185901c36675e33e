// The type names of record declarations, for error texts.
#include <cxxabi.h>

#include <cstdlib>
#include <string>
#include <typeinfo>

#include "pkg/json/json.h"

namespace json::internal {

// Turns a C++ type into a dotted name for error texts: it demangles the name, keeping the raw one
// if that fails, and writes each "::" as ".", so a::b::C becomes a.b.C.
std::string DemangledName(const std::type_info& ti) {
  int status = 0;
  char* d = abi::__cxa_demangle(ti.name(), nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : ti.name();
  std::free(d);
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      out.push_back('.');
      ++i;
    } else {
      out.push_back(name[i]);
    }
  }
  return out;
}

}  // namespace json::internal
