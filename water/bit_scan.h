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

/// The set bits of _words[_from.._end), in the way each build counts fastest: the
/// wide build four words at a time through a nibble table, the baseline skipping
/// the zero words that most of a chunk's words are.
inline int32_t CountWords(const uint64_t* _words, int32_t _from, int32_t _end) {
  int32_t total = 0;
#if defined(__AVX2__)
  const __m256i table = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                         2, 3, 2, 3, 3, 4);
  const __m256i lowNibbles = _mm256_set1_epi8(0x0F);
  __m256i sums = _mm256_setzero_si256();
  for (; _from + 4 <= _end; _from += 4) {
    __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(_words + _from));
    __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(block, lowNibbles));
    __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(block, 4), lowNibbles));
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(_mm256_add_epi8(low, high), _mm256_setzero_si256()));
  }
  total = static_cast<int32_t>(_mm256_extract_epi64(sums, 0) + _mm256_extract_epi64(sums, 1) +
                               _mm256_extract_epi64(sums, 2) + _mm256_extract_epi64(sums, 3));
#endif
  for (; _from < _end; ++_from)
    if (_words[_from] != 0) total += CountBits(_words[_from]);
  return total;
}

/// The set bits among bits 0 to _length - 1.
inline int32_t CountActiveBits(const uint64_t* _words, int32_t _length) {
  int32_t fullWords = _length >> 6;
  int32_t total = CountWords(_words, 0, fullWords);
  if ((_length & 63) != 0) total += CountBits(_words[fullWords] & ((uint64_t{1} << (_length & 63)) - 1));
  return total;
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
/// each as soon as it answers, so that a job ended inside a later visit leaves the
/// voxels visited before it as they settled. _staysActive must neither set nor
/// clear bits itself. The visits are counted per word visited: counting the whole
/// chunk first, to stop after its last bit, cost more than skipping the zero words
/// after it.
template <class StaysActive>
inline ActiveBitsScan ScanAndClearActiveBits(uint64_t* _words, int32_t _length, StaysActive&& _staysActive) {
  ActiveBitsScan scan;
  int32_t wordCount = _length / 64;
  for (int32_t w = NextNonZeroWord(_words, 0, wordCount); w < wordCount; w = NextNonZeroWord(_words, w + 1, wordCount)) {
    uint64_t word = _words[w];
    scan.visited += CountBits(word);
    for (uint64_t bits = word; bits != 0; bits &= bits - 1) {
      scan.last = w * 64 + LowestBit(bits);
      if (!_staysActive(scan.last)) {
        _words[w] &= ~(bits & -bits);
        ++scan.cleared;
      }
    }
  }
  return scan;
}

VOXELWATER_END
