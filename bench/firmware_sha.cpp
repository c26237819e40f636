// Throughput of the firmware's own hashes, with OpenSSL's as the yardstick:
// imageauth hashes every image it verifies up to four times.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <vector>

// Firmware code outside the globbed driver sources, compiled in here.
#include "common/hash/sha.cpp"

namespace {

std::vector<UINT8> Image(size_t size) {
  std::vector<UINT8> data(size);
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<UINT8>(i * 131 + 7);
  return data;
}

void Ours(benchmark::State &state, common::hash::Algorithm algorithm) {
  auto data = Image(static_cast<size_t>(state.range(0)));
  UINT8 digest[64];
  for (auto _ : state) {
    common::hash::AnyContext ctx;
    common::hash::Init(ctx, algorithm);
    common::hash::Update(ctx, data.data(), data.size());
    common::hash::Final(ctx, digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void OpenSsl(benchmark::State &state, const EVP_MD *(*md)()) {
  auto data = Image(static_cast<size_t>(state.range(0)));
  UINT8 digest[64];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(data.data(), data.size(), digest, &size, md(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK_CAPTURE(Ours, sha1, common::hash::Algorithm::Sha1)->Arg(1 << 20);
BENCHMARK_CAPTURE(Ours, sha256, common::hash::Algorithm::Sha256)->Arg(1 << 20);
BENCHMARK_CAPTURE(Ours, sha512, common::hash::Algorithm::Sha512)->Arg(1 << 20);
BENCHMARK_CAPTURE(OpenSsl, sha256, EVP_sha256)->Arg(1 << 20);
BENCHMARK_CAPTURE(OpenSsl, sha512, EVP_sha512)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
