// Bit counting and scanning over active-voxel words. The only place the water code
// chooses instructions by build: POPCNT and 256-bit tests in the wide build, plain
// 64-bit arithmetic in the baseline.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

VOXELWATER_BEGIN

inline int32_t CountBits(uint64_t _word) {
#if defined(__POPCNT__)
  return __builtin_popcountll(_word);
#else
  _word = _word - ((_word >> 1) & 0x5555555555555555ull);
  _word = (_word & 0x3333333333333333ull) + ((_word >> 2) & 0x3333333333333333ull);
  _word = (_word + (_word >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<int32_t>((_word * 0x0101010101010101ull) >> 56);
#endif
}

/// Index of the lowest set bit; _word is non-zero.
inline int32_t LowestBit(uint64_t _word) { return __builtin_ctzll(_word); }

/// The first word at or after _from and before _end that is not zero, or _end.
inline int32_t NextNonZeroWord(const uint64_t* _words, int32_t _from, int32_t _end) {
#if defined(__AVX2__)
  for (; _from + 4 <= _end; _from += 4) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(_words + _from));
    if (!_mm256_testz_si256(block, block)) break;
  }
#endif
  while (_from < _end && _words[_from] == 0) ++_from;
  return _from;
}

/// The set bits among bits 0 to _length - 1.
inline int32_t CountActiveBits(const uint64_t* _words, int32_t _length) {
  int32_t fullWords = _length >> 6;
  int32_t total = 0;
  for (int32_t w = 0; w < fullWords; ++w) total += CountBits(_words[w]);
  if ((_length & 63) != 0) total += CountBits(_words[fullWords] & ((uint64_t{1} << (_length & 63)) - 1));
  return total;
}

/// Whether any of bits 0 to _length - 1 is set; stops at the first such word.
inline bool AnyActiveBit(const uint64_t* _words, int32_t _length) {
  int32_t fullWords = _length >> 6;
  if (NextNonZeroWord(_words, 0, fullWords) < fullWords) return true;
  return (_length & 63) != 0 && (_words[fullWords] & ((uint64_t{1} << (_length & 63)) - 1)) != 0;
}

VOXELWATER_END
