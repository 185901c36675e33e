// ChoppyReader hands out a text in reads whose sizes cycle through
// 1..period, so that a parser's tests and fuzz targets see a unit cut at
// every place a stream's reads may cut it; then base::ErrEOF().
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "pkg/base/io.h"

namespace testutil {

class ChoppyReader : public base::Reader {
 public:
  ChoppyReader(std::string_view data, size_t period) : data_(data), period_(period == 0 ? 1 : period) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (data_.empty()) return base::ErrEOF();
    const size_t want = next_++ % period_ + 1;
    const size_t take = std::min({n, want, data_.size()});
    data_.copy(buf, take);
    data_.remove_prefix(take);
    return take;
  }

 private:
  std::string_view data_;
  size_t period_;
  size_t next_ = 0;
};

}  // namespace testutil
