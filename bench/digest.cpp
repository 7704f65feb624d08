// The digest library on 64 KiB blocks (the applets' read size), side by side
// with the same work done by zlib and OpenSSL, loaded at run time so the
// build needs neither.  Bytes per second are the figures to compare.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "source/base64.h"
#include "source/crc.h"
#include "source/md5.h"
#include "source/seed.h"

namespace {

// All benchmarks hash, encode or decrypt one block of this size per iteration.
constexpr std::size_t k_block = 65536;

const std::vector<unsigned char> &block() {
  // Filled once from std::mt19937 seeded with 1, so every benchmark and every run works on the
  // same bytes.
  static const std::vector<unsigned char> data = [] {
    std::vector<unsigned char> v(k_block);
    std::mt19937 rng(1);
    for (auto &c : v) c = static_cast<unsigned char>(rng());
    return v;
  }();
  return data;
}

// Returns null if either the library or the symbol is missing. The handle is never closed, so the
// returned pointer stays usable for the whole process.
template <class F>
F library_symbol(const char *library, const char *name) {
  void *handle = dlopen(library, RTLD_NOW | RTLD_LOCAL);
  return handle != nullptr ? reinterpret_cast<F>(dlsym(handle, name)) : nullptr;
}

void set_bytes(benchmark::State &state, std::size_t per_iteration) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
}

void BM_Md5_corvex(benchmark::State &state) {
  unsigned char digest[16];
  for (auto _ : state) {
    corvex_md5(block().data(), k_block, digest);
    benchmark::DoNotOptimize(digest);
  }
  set_bytes(state, k_block);
}
BENCHMARK(BM_Md5_corvex);

void BM_Md5_openssl(benchmark::State &state) {
  using md5_fn = unsigned char *(*)(const unsigned char *, std::size_t, unsigned char *);
  // The static makes the lookup happen once per process rather than on each benchmark run.
  static const auto md5 = library_symbol<md5_fn>("libcrypto.so.3", "MD5");
  if (md5 == nullptr) {
    state.SkipWithError("libcrypto.so.3 not found");
    return;
  }
  unsigned char digest[16];
  for (auto _ : state) {
    md5(block().data(), k_block, digest);
    benchmark::DoNotOptimize(digest);
  }
  set_bytes(state, k_block);
}
BENCHMARK(BM_Md5_openssl);

void BM_Crc32_corvex(benchmark::State &state) {
  std::uint32_t crc = 0;
  // The CRC is fed back into the next call, chaining the iterations as one long stream over
  // repeated copies of the block.
  for (auto _ : state) benchmark::DoNotOptimize(crc = corvex_crc32_update(crc, block().data(), k_block));
  set_bytes(state, k_block);
}
BENCHMARK(BM_Crc32_corvex);

void BM_Crc32_zlib(benchmark::State &state) {
  using crc_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
  // zlib's crc32 takes the length as unsigned; 65,536 fits.
  static const auto crc32 = library_symbol<crc_fn>("libz.so.1", "crc32");
  if (crc32 == nullptr) {
    state.SkipWithError("libz.so.1 not found");
    return;
  }
  unsigned long crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc32(crc, block().data(), k_block));
  set_bytes(state, k_block);
}
BENCHMARK(BM_Crc32_zlib);

void BM_Crc16_corvex(benchmark::State &state) {
  std::uint16_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = corvex_crc16_update(crc, block().data(), k_block));
  set_bytes(state, k_block);
}
BENCHMARK(BM_Crc16_corvex);

void BM_Crc64_corvex(benchmark::State &state) {
  std::uint64_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = corvex_crc64_update(crc, block().data(), k_block));
  set_bytes(state, k_block);
}
BENCHMARK(BM_Crc64_corvex);

void BM_Base64Encode_wrap74(benchmark::State &state) {
  std::string out;
  for (auto _ : state) {
    ts_corvex_base64_encoder e;
    // The encoder is re-initialised each iteration. out is cleared but keeps its capacity, so the
    // timing excludes growing the string after the first pass.
    corvex_base64_encoder_init(&e, def_corvex_base64_standard, 74, 0);
    out.clear();
    corvex_base64_encode_update(&e, block().data(), k_block, out);
    corvex_base64_encode_final(&e, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, k_block);
}
BENCHMARK(BM_Base64Encode_wrap74);

// The wrapped text is produced once, outside the timing. Throughput is counted on its length,
// which is larger than the 64 KiB it decodes to.
void BM_Base64Decode_wrap74(benchmark::State &state) {
  ts_corvex_base64_encoder e;
  corvex_base64_encoder_init(&e, def_corvex_base64_standard, 74, 0);
  std::string text, out;
  corvex_base64_encode_update(&e, block().data(), k_block, text);
  corvex_base64_encode_final(&e, text);
  for (auto _ : state) {
    ts_corvex_base64_decoder d;
    // Each iteration uses a fresh decoder so that no state carries over from the previous pass.
    corvex_base64_decoder_init(&d, def_corvex_base64_standard, 0);
    out.clear();
    corvex_base64_decode_update(&d, text.data(), text.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  set_bytes(state, text.size());
}
BENCHMARK(BM_Base64Decode_wrap74);

void BM_SeedEcb_corvex(benchmark::State &state) {
  ts_corvex_seed_key key;
  const unsigned char user[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  corvex_seed_set_key(&key, user);
  // A working copy is decrypted in place, so each iteration decrypts the previous iteration's
  // output; the size stays 64 KiB.
  std::vector<unsigned char> data = block();
  for (auto _ : state) {
    corvex_seed_decrypt_ecb(&key, data.data(), data.size());
    benchmark::DoNotOptimize(data.data());
  }
  set_bytes(state, k_block);
}
BENCHMARK(BM_SeedEcb_corvex);

}  // namespace
