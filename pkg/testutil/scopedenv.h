// ScopedEnv sets (or, with nullopt, removes) one environment variable of the
// process for as long as it lives, then puts back what was there before.
// Tests only: the environment is process-wide, so no other task may read it
// meanwhile.
//
//   testutil::ScopedEnv home("HOME", "/tmp/x");
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace testutil {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      ::setenv(name_.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace testutil
