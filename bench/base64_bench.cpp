// Base64 of one stream packet (64 KiB), against OpenSSL's block coder and a
// plain copy measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "pkg/base/base64.h"

namespace {

// Measures Base64 encoding and decoding over one shared buffer of pseudo-random bytes, with a
// plain string copy as the floor. The OpenSSL and copy loops build their output string inside the
// timed loop, so its allocation counts. Rates are in raw packet bytes throughout, which keeps
// encode, decode and copy comparable.
constexpr size_t kPacketBytes = 64 * 1024;

const std::string& Payload() {
  static const std::string data = [] {
    std::string d(kPacketBytes, '\0');
    // The fixed seed gives the same bytes in every run, so figures from separate runs compare.
    std::mt19937 gen(3);
    for (char& c : d) c = static_cast<char>(gen());
    return d;
  }();
  return data;
}

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Encode(Payload()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

void BM_Base64Decode(benchmark::State& state) {
  // Encoded before the loop, so only decoding is timed.
  const std::string text = base::Base64Encode(Payload());
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Decode(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

void BM_OpenSslEncodeBlock(benchmark::State& state) {
  for (auto _ : state) {
    // The extra byte holds the NUL that EVP_EncodeBlock writes after the text.
    std::string out(base::Base64EncodedLen(kPacketBytes) + 1, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(Payload().data()), kPacketBytes);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

void BM_OpenSslDecodeBlock(benchmark::State& state) {
  const std::string text = base::Base64Encode(Payload());
  for (auto _ : state) {
    // EVP_DecodeBlock writes three bytes per four characters, padding included: 65,536 bytes make
    // 87,384 padded characters, which need room for 65,538.
    std::string out(text.size() / 4 * 3, '\0');
    EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                    reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

void BM_CopyFloor(benchmark::State& state) {
  for (auto _ : state) {
    std::string out(Payload());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketBytes));
}

BENCHMARK(BM_Base64Encode);
BENCHMARK(BM_Base64Decode);
BENCHMARK(BM_OpenSslEncodeBlock);
BENCHMARK(BM_OpenSslDecodeBlock);
BENCHMARK(BM_CopyFloor);

}  // namespace

BENCHMARK_MAIN();
