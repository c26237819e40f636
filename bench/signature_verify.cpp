// RSA-2048 signature checks of the firmware verifier against OpenSSL, and
// the whole operation imageauth asks for on the distribution's shim (both
// of its signatures against the UEFI CA that signs them), on both services.
//
// The OpenSSL yardstick is its portable code: the program runs itself again
// with OPENSSL_ia32cap=0:0 (set before OpenSSL starts, as the variable must
// be) unless it is already set, since firmware has no assembly either.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/crypto/rsa.h"
#include "common/crypto/service.h"
#include "common/crypto/signed_data.h"
#include "tools/imageauth_harness/image_digest.h"
#include "tests/signature_differential/dual_service.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct RsaFixture {
  EVP_PKEY *key = nullptr;
  Bytes modulus, exponent, digest = Bytes(32, 0x42), signature;
  RsaFixture() {
    key = EVP_RSA_gen(2048);
    auto number = [&](const char *name) {
      BIGNUM *bn = nullptr;
      EVP_PKEY_get_bn_param(key, name, &bn);
      Bytes out(BN_num_bytes(bn));
      BN_bn2bin(bn, out.data());
      BN_free(bn);
      return out;
    };
    modulus = number(OSSL_PKEY_PARAM_RSA_N);
    exponent = number(OSSL_PKEY_PARAM_RSA_E);
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(key, nullptr);
    size_t size = 512;
    signature.resize(size);
    EVP_PKEY_sign_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    EVP_PKEY_sign(ctx, signature.data(), &size, digest.data(), digest.size());
    signature.resize(size);
    EVP_PKEY_CTX_free(ctx);
  }
};

const RsaFixture &Rsa() {
  static const RsaFixture fixture;
  return fixture;
}

void FirmwareRsa2048(benchmark::State &state) {
  const RsaFixture &f = Rsa();
  common::crypto::RsaKey key{{f.modulus.data(), f.modulus.size()}, {f.exponent.data(), f.exponent.size()}};
  const auto &sha256 = common::crypto::DigestOf(common::crypto::Digest::Sha256);
  for (auto _ : state) {
    bool ok = common::crypto::RsaVerify(key, sha256, f.digest.data(), {f.signature.data(), f.signature.size()});
    if (!ok) state.SkipWithError("signature did not verify");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void OpenSslRsa2048(benchmark::State &state) {
  const RsaFixture &f = Rsa();
  for (auto _ : state) {
    // A fresh context each time, as a verifier that gets the key from a
    // certificate each call has.
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new(f.key, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256());
    int ok = EVP_PKEY_verify(ctx, f.signature.data(), f.signature.size(), f.digest.data(), f.digest.size());
    EVP_PKEY_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("signature did not verify");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(FirmwareRsa2048);
BENCHMARK(OpenSslRsa2048);

// ---------------------------------------------------------------- the shim

struct ShimFixture {
  std::vector<Bytes> signatures;
  std::vector<Bytes> anchors;  // one per signature
  Bytes digest;
  bool ready = false;
  ShimFixture() {
    std::filesystem::path path = std::filesystem::path(ZYN_BINARY_DIR) / "signed-binaries" / "shimx64.efi.signed";
    std::ifstream in(path, std::ios::binary);
    Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (image.size() < 0x200) return;
    digest = imageauth_harness::ComputeImageDigest(image, 1).digest;
    uint32_t pe = 0, offset = 0, size = 0;
    std::memcpy(&pe, image.data() + 0x3C, 4);
    std::memcpy(&offset, image.data() + pe + 24 + 112 + 8 * 4, 4);
    std::memcpy(&size, image.data() + pe + 24 + 112 + 8 * 4 + 4, 4);
    for (uint32_t at = offset; at + 8 <= offset + size;) {
      uint32_t length = 0;
      std::memcpy(&length, image.data() + at, 4);
      if (length <= 8 || at + length > image.size()) break;
      signatures.emplace_back(image.begin() + at + 8, image.begin() + at + length);
      at += (length + 7) & ~7u;
    }
    // Each signature's trusted entry: the carried issuer of its signer (the
    // UEFI CA of that chain).
    common::crypto::Allocator heap = differential::HeapAllocator();
    for (const Bytes &signature : signatures) {
      common::crypto::SignedData parsed;
      if (common::crypto::ParseSignedData(heap, {signature.data(), signature.size()},
                                          common::crypto::ContentKind::Authenticode,
                                          parsed) != common::crypto::ParseResult::Ok) {
        return;
      }
      const auto &signer = parsed.Certificates[parsed.SignerIndex];
      Bytes anchor;
      for (UINTN i = 0; i < parsed.CertificateCount; ++i) {
        const auto &c = parsed.Certificates[i];
        if (i != parsed.SignerIndex && common::crypto::BytesEqual(c.Subject, signer.Issuer)) {
          anchor.assign(c.Der.Data, c.Der.Data + c.Der.Size);
        }
      }
      common::crypto::ReleaseSignedData(heap, parsed);
      if (anchor.empty()) return;
      anchors.push_back(anchor);
    }
    ready = !signatures.empty();
  }
};

const ShimFixture &Shim() {
  static const ShimFixture fixture;
  return fixture;
}

// Operation 1 on every signature of the shim: its time is what imageauth
// spends on verification for one boot of the shim (db with one entry).
void ShimSignatures(benchmark::State &state, bool firmware) {
  const ShimFixture &f = Shim();
  if (!f.ready) {
    state.SkipWithError("shimx64.efi.signed not in the build tree's signed-binaries");
    return;
  }
  static differential::DualService *services = new differential::DualService;
  SignatureServiceProtocol *p = firmware ? services->Firmware() : services->Host();
  for (auto _ : state) {
    for (size_t i = 0; i < f.signatures.size(); ++i) {
      if (services->Run(p, f.signatures[i], f.anchors[i], SIGNED_DATA_OP_VERIFY_TRUSTED, f.digest).status !=
          EFI_SUCCESS) {
        state.SkipWithError("a shim signature did not verify");
      }
    }
  }
  state.counters["signatures"] = static_cast<double>(f.signatures.size());
}

BENCHMARK_CAPTURE(ShimSignatures, firmware, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ShimSignatures, openssl, false)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  if (std::getenv("OPENSSL_ia32cap") == nullptr) {
    setenv("OPENSSL_ia32cap", "0:0", 1);
    execv("/proc/self/exe", argv);  // only returns on failure: run as we are
  }
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("OPENSSL_ia32cap", std::getenv("OPENSSL_ia32cap"));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
