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
  // Where the water is, the next word is set too: one scalar test before the blocks.
  if (_from < _end && _words[_from] != 0) return _from;
  // Eight words a test over the long zero runs above the water, then four.
  for (; _from + 8 <= _end; _from += 8) {
    __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(_words + _from));
    __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(_words + _from + 4));
    __m256i both = _mm256_or_si256(low, high);
    if (!_mm256_testz_si256(both, both)) break;
  }
  for (; _from + 4 <= _end; _from += 4) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(_words + _from));
    if (!_mm256_testz_si256(block, block)) break;
  }
#endif
  while (_from < _end && _words[_from] == 0) ++_from;
  return _from;
}

/// Whether any of bits 0 to _length - 1 is set; stops at the first such word.
inline bool AnyActiveBit(const uint64_t* _words, int32_t _length) {
  int32_t fullWords = _length >> 6;
  if (NextNonZeroWord(_words, 0, fullWords) < fullWords) return true;
  return (_length & 63) != 0 && (_words[fullWords] & ((uint64_t{1} << (_length & 63)) - 1)) != 0;
}

/// What a scan of the active bits saw: how many it visited and cleared, and the
/// last it visited (-1: none).
struct ActiveBitsScan {
  int32_t visited = 0;
  int32_t cleared = 0;
  int32_t last = -1;
};

/// Calls _staysActive(v) for each set bit v among the bits of the whole words of
/// bits 0 to _length - 1, ascending, and clears the bits it answered false for,
/// each word in one write once its bits are visited. _staysActive must neither set
/// nor clear bits itself. The visits are counted per word visited: counting the
/// whole chunk first, to stop after its last bit, cost more than skipping the zero
/// words after it.
template <class StaysActive>
inline ActiveBitsScan ScanAndClearActiveBits(uint64_t* _words, int32_t _length, StaysActive&& _staysActive) {
  ActiveBitsScan scan;
  int32_t wordCount = _length / 64;
  for (int32_t w = NextNonZeroWord(_words, 0, wordCount); w < wordCount; w = NextNonZeroWord(_words, w + 1, wordCount)) {
    uint64_t word = _words[w];
    scan.visited += CountBits(word);
    uint64_t settled = 0;
    for (uint64_t bits = word; bits != 0; bits &= bits - 1) {
      scan.last = w * 64 + LowestBit(bits);
      if (!_staysActive(scan.last)) settled |= bits & -bits;
    }
    if (settled != 0) {
      _words[w] = word & ~settled;
      scan.cleared += CountBits(settled);
    }
  }
  return scan;
}

VOXELWATER_END
