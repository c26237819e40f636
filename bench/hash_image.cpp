// HashImage over a large PE image against OpenSSL's SHA-256 of the same
// bytes in one buffer: the region walk must cost next to nothing beside the
// hash itself. On a busy machine compare medians of interleaved runs:
//   bench_hash_image --benchmark_repetitions=10 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "imageauth/image_policy.h"
#include "tools/imageauth_harness/image_digest.h"
#include "sim/image/pe_builder.h"

namespace {

constexpr size_t SectionCount = 12;
constexpr size_t SectionSize = 4 << 20;  // 48 MiB of sections in all

const std::vector<uint8_t> &LargeImage() {
  static const std::vector<uint8_t> image = [] {
    sim::PeBuilder builder;
    for (size_t i = 0; i < SectionCount; ++i) {
      std::vector<uint8_t> data(SectionSize);
      for (size_t j = 0; j < data.size(); ++j) data[j] = static_cast<uint8_t>(j * 31 + i);
      builder.AddSection(".s" + std::to_string(i), std::move(data));
    }
    builder.TrailingBytes(std::vector<uint8_t>(4096, 0x5A));
    return builder.Build();
  }();
  return image;
}

void BM_HashImageSha256(benchmark::State &state) {
  const std::vector<uint8_t> &image = LargeImage();
  imageauth_harness::PrepareImageHashing(image);
  for (auto _ : state) {
    if (!imageauth::HashImage(imageauth::HASH_ALG_SHA256)) state.SkipWithError("HashImage failed");
    benchmark::DoNotOptimize(imageauth::State().CurrentDigest.Digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_HashImageSha256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_OpenSslSha256OneBuffer(benchmark::State &state) {
  const std::vector<uint8_t> &image = LargeImage();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  for (auto _ : state) {
    EVP_Digest(image.data(), image.size(), digest, &size, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(image.size()));
}
BENCHMARK(BM_OpenSslSha256OneBuffer)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
