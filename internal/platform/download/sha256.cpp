/*
 * Turns a stream of bytes into a SHA-256 digest. Update gathers input into 64-byte blocks and
 * hands them to Blocks, which runs either the vector or the portable rounds; both advance the same
 * eight words in state_, so the choice changes speed, not the result. HexDigest pads through
 * Update and then prints those words, so it must come last and once. Nothing here locks, so calls
 * on one hasher must not overlap.
 */
#include "internal/platform/download/sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QUILLMERE_SHA_X86 1
#endif

namespace download {
namespace {

constexpr uint32_t K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1 to 31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void PortableBlocks(uint32_t* s, const uint8_t* p, size_t blocks) {
  for (; blocks > 0; --blocks, p += 64) {
    uint32_t w[64];
    // Bytes are joined one at a time, so neither the machine's byte order nor the alignment of p
    // matters: 61 62 63 80 becomes 0x61626380.
    for (int i = 0; i < 16; ++i)
      w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
             uint32_t(p[4 * i + 3]);
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The shift runs from h down so that each variable is copied before it is overwritten; e
      // needs the old d, and a comes last because b takes its old value.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a, s[1] += b, s[2] += c, s[3] += d, s[4] += e, s[5] += f, s[6] += g, s[7] += h;
  }
}

#ifdef QUILLMERE_SHA_X86
// All three features are required because ShaNiBlocks is compiled for them and would stop on an
// illegal instruction otherwise. A CPUID leaf the processor lacks counts as no support.
bool CpuHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  const bool ssse3 = c & (1u << 9), sse41 = c & (1u << 19);
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && (b & (1u << 29));
}

// The SHA extensions keep the state as two vectors, ABEF and CDGH, and run two rounds per
// instruction; the message schedule advances four words at a time.
__attribute__((target("sha,sse4.1,ssse3"))) void ShaNiBlocks(uint32_t* s, const uint8_t* p, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);  // big-endian words
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 0xB1);  // CDAB
  __m128i st1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4)), 0x1B);  // EFGH
  __m128i st0 = _mm_alignr_epi8(tmp, st1, 8);   // ABEF
  st1 = _mm_blend_epi16(st1, tmp, 0xF0);        // CDGH
  for (; blocks > 0; --blocks, p += 64) {
    const __m128i abef = st0, cdgh = st1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i)
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i)), mask);
    for (int g = 0; g < 16; ++g) {
      __m128i w;
      if (g < 4) {
        w = msg[g];
      } else {
        // W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15]) + W[t-16], four at a time.
        const __m128i m4 = msg[g & 3], m3 = msg[(g + 1) & 3], m2 = msg[(g + 2) & 3], m1 = msg[(g + 3) & 3];
        // msg is a ring of the last four vectors. At g = 4, m4 holds W[0..3] and m1 holds
        // W[12..15]; the new W[16..19] then replaces m4, the oldest.
        w = _mm_sha256msg1_epu32(m4, m3);
        // Supplies W[t-7]: for t = 16, the shift across m2 and m1 yields W[9..12].
        w = _mm_add_epi32(w, _mm_alignr_epi8(m1, m2, 4));
        // Must follow both additions: the upper two words depend on the lower two that this
        // instruction has just finished.
        w = _mm_sha256msg2_epu32(w, m1);
        msg[g & 3] = w;
      }
      __m128i k = _mm_add_epi32(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(K + 4 * g)));
      // Uses the low two words of k and returns the new ABEF, while the old ABEF now serves as
      // CDGH. The second call, with the high words moved down, puts st0 and st1 back in their
      // roles.
      st1 = _mm_sha256rnds2_epu32(st1, st0, k);
      k = _mm_shuffle_epi32(k, 0x0E);
      st0 = _mm_sha256rnds2_epu32(st0, st1, k);
    }
    st0 = _mm_add_epi32(st0, abef);
    st1 = _mm_add_epi32(st1, cdgh);
  }
  // Back to the a to h order that PortableBlocks and HexDigest use.
  tmp = _mm_shuffle_epi32(st0, 0x1B);     // FEBA
  st1 = _mm_shuffle_epi32(st1, 0xB1);     // DCHG
  st0 = _mm_blend_epi16(tmp, st1, 0xF0);  // DCBA
  st1 = _mm_alignr_epi8(st1, tmp, 8);     // HGFE
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s), st0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(s + 4), st1);
}
#endif

}  // namespace

bool sha256Hasher::Accelerated() {
#ifdef QUILLMERE_SHA_X86
  // Detected on the first call and kept, so later hashers skip the CPUID queries.
  static const bool has = CpuHasSha();
  return has;
#else
  return false;
#endif
}

sha256Hasher::sha256Hasher()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19},
      accelerated_(Accelerated()) {}

void sha256Hasher::Blocks(const uint8_t* p, size_t blocks) {
#ifdef QUILLMERE_SHA_X86
  if (accelerated_) return ShaNiBlocks(state_.data(), p, blocks);
#endif
  PortableBlocks(state_.data(), p, blocks);
}

void sha256Hasher::Update(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += n;
  if (bufLen_ > 0) {
    // With 60 bytes buffered and 10 arriving, 4 complete the block and 6 remain for the code
    // below.
    const size_t take = std::min(n, 64 - bufLen_);
    std::memcpy(buf_.data() + bufLen_, p, take);
    bufLen_ += take;
    p += take;
    n -= take;
    // Without this return, the copy at the end would overwrite the partial block from its start.
    if (bufLen_ < 64) return;
    Blocks(buf_.data(), 1);
    bufLen_ = 0;
  }
  // Whole blocks are hashed straight from the caller's memory, with no copy.
  if (n >= 64) {
    Blocks(p, n / 64);
    p += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(buf_.data(), p, n);
  bufLen_ = n;
}

std::string sha256Hasher::HexDigest() {
  // Taken before the padding goes through Update, which adds to total_ as well.
  const uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  // Leaves exactly 8 bytes for the length at the end of a block. With 3 bytes buffered padLen is
  // 53, filling one block; with 56 it is 64, which spills into a second and needs all 72 bytes of
  // pad.
  const size_t padLen = (bufLen_ < 56 ? 56 : 120) - bufLen_;
  for (int i = 0; i < 8; ++i) pad[padLen + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(pad, padLen + 8);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (uint32_t w : state_)
    for (int i = 3; i >= 0; --i) {
      const uint8_t b = static_cast<uint8_t>(w >> (8 * i));
      out += hex[b >> 4];
      out += hex[b & 15];
    }
  return out;
}

}  // namespace download
