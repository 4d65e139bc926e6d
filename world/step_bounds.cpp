// The buffer bounds of a step: per listed chunk and per horizontal direction, what
// the chunk's active voxels near the border toward that direction can send, credited
// to the chunk beside that border.
#include "world/step_bounds.h"

#include <algorithm>
#include <array>
#include <bit>

#include "engine/native_collections.h"
#include "world/chunk_memory.h"

namespace voxelwater::world {
namespace {

/// X_NEG, X_POS, Z_NEG, Z_POS: the order of the rules' side calls.
constexpr std::array<XZOffset, 4> Directions = {WaterNeighborCacheNative::X_NEG, WaterNeighborCacheNative::X_POS,
                                                WaterNeighborCacheNative::Z_NEG, WaterNeighborCacheNative::Z_POS};

/// A border of a chunk holds one column-layer of voxels.
constexpr int32_t BorderVoxels = ChunkSize * ChunkHeight;

/// A word of active bits covers four rows of 16 voxels along x, at one y; the four
/// words of a layer run from the row at z = 0 to the row at z = 15.
constexpr uint64_t FirstOfEachRow = 0x0001000100010001ull;
constexpr uint64_t FirstRow = 0x000000000000FFFFull;
constexpr int32_t RowsPerWord = 4;
constexpr int32_t WordsPerLayer = VoxelsPerLayer / 64;
/// A cache line of active words holds two layers.
constexpr int32_t WordsPerLine = 2 * WordsPerLayer;

/// The four 16-bit lanes of _lanes added up.
int32_t SumOfLanes(uint64_t _lanes) { return static_cast<int32_t>((_lanes * FirstOfEachRow) >> 48); }

/// Per byte of _bits, how many of its bits are set; counted without a popcount
/// instruction, which the baseline processor lacks.
uint64_t SetBitsPerByte(uint64_t _bits) {
  _bits -= (_bits >> 1) & 0x5555555555555555ull;
  _bits = (_bits & 0x3333333333333333ull) + ((_bits >> 2) & 0x3333333333333333ull);
  return (_bits + (_bits >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

/// The eight bytes of _bytes added up.
int32_t SumOfBytes(uint64_t _bytes) { return static_cast<int32_t>((_bytes * 0x0101010101010101ull) >> 56); }

/// The rows at _z of a line's two layers, the first layer's in the low 16 bits.
uint64_t RowOfLine(const uint64_t* _line, int32_t _z) {
  int32_t word = _z / RowsPerWord, shift = _z % RowsPerWord * ChunkSize;
  return (_line[word] >> shift & FirstRow) | (_line[WordsPerLayer + word] >> shift & FirstRow) << ChunkSize;
}

bool IsZeroLine(const uint64_t* _line) {
  uint64_t any = 0;
  for (int32_t w = 0; w < WordsPerLine; ++w) any |= _line[w];
  return any == 0;
}

/// The active voxels _depth columns in from the borders at x = 0 and x = 15, and
/// _depth rows in from those at z = 0 and z = 15. One 16-bit lane per row gathers
/// the row's bit of every word: at most 1024 in a lane and 4096 in all four, so no
/// lane carries into the next.
class LayersNearBorders {
 public:
  explicit LayersNearBorders(int32_t _depth) : depth_(_depth) {}

  void AddLine(const uint64_t* _line) {
    for (int32_t w = 0; w < WordsPerLine; ++w) {
      lowX_ += _line[w] >> depth_ & FirstOfEachRow;
      highX_ += _line[w] >> (ChunkSize - 1 - depth_) & FirstOfEachRow;
    }
    uint64_t rowBits = SetBitsPerByte(RowOfLine(_line, depth_) | RowOfLine(_line, ChunkSize - 1 - depth_) << 32);
    lowZ_ += SumOfBytes(rowBits & 0x00000000FFFFFFFFull);
    highZ_ += SumOfBytes(rowBits >> 32);
  }

  BorderCounts Counts() const { return {SumOfLanes(lowX_), SumOfLanes(highX_), lowZ_, highZ_}; }

 private:
  int32_t depth_;
  uint64_t lowX_ = 0, highX_ = 0;
  int32_t lowZ_ = 0, highZ_ = 0;
};

}  // namespace

BorderActivity ActiveVoxelsNearBorders(const WaterDataHandle& _chunk) {
  // The calculation only clears active bits, so the bits as the collection left
  // them bound what it does. Water lies in a few layers, so most lines hold no
  // active bit and are skipped.
  LayersNearBorders on(0), beside(1);
  int32_t inChunk = 0;
  for (const uint64_t* line = _chunk.activeVoxels; line < _chunk.activeVoxels + ActiveWordsPerChunk;
       line += WordsPerLine) {
    if (IsZeroLine(line)) continue;
    on.AddLine(line);
    beside.AddLine(line);
    for (int32_t w = 0; w < WordsPerLine; ++w) inChunk += std::popcount(line[w]);
  }
  return {on.Counts(), beside.Counts(), inChunk};
}

BorderCounts SendBounds(const BorderActivity& _activity) {
  // Only an active voxel calls a rule, and it makes at most one side call per
  // direction (the open path and the ground-water path exclude each other, and
  // each calls its side rule once for each of the four directions). A side flow
  // leaves the chunk only from the border toward its direction.
  return _activity.onBorder;
}

BorderCounts WakeBounds(const BorderActivity& _activity, int32_t _entries, int32_t _incoming) {
  // Applying an entry wakes each horizontal neighbour once, and only an entry on a
  // border has its neighbour in the chunk beside it. The calculation adds entries
  // only at an active voxel and its six neighbours: an active voxel on a border can
  // give that border five (itself, above, below and its two neighbours along it),
  // one a step in gives it one; and no border gets more than the map holds. The
  // application merges the incoming entries in first, and each may lie on any border.
  constexpr int32_t EntriesPerVoxelOnBorder = 5;
  BorderCounts bounds{};
  for (size_t d = 0; d < bounds.size(); ++d)
    bounds[d] =
        std::min(EntriesPerVoxelOnBorder * _activity.onBorder[d] + _activity.besideBorder[d], _entries) + _incoming;
  return bounds;
}

void CreditNeighbours(const ChunkStore& _store, std::span<const ChunkKey> _keys, std::span<const BorderCounts> _counts,
                      ReceiverPlaces& _places, ReceiverBounds& _receivers) {
  // The places wait in host memory that no worker writes, so that merging takes
  // neither a search nor a cache miss on memory a worker wrote last.
  _receivers.clear();
  _places.resize(std::max(_places.size(), static_cast<size_t>(_store.Header()->entryCapacity)));
  for (size_t i = 0; i < _keys.size(); ++i)
    for (size_t d = 0; d < Directions.size(); ++d) {
      if (_counts[i][d] == 0) continue;
      ChunkKey neighbour = OffsetKey(_keys[i], Directions[d].x, Directions[d].z);
      int32_t slot = _store.FindSlot(neighbour);
      if (slot < 0) continue;
      int32_t credit = std::min(_counts[i][d], BorderVoxels);
      int32_t& place = _places[static_cast<size_t>(slot)];
      if (place == 0) {
        _receivers.push_back({neighbour, &_store.ValueAt(slot), slot, credit});
        place = static_cast<int32_t>(_receivers.size());
      } else {
        _receivers[static_cast<size_t>(place) - 1].bound += credit;
      }
    }
  for (const ReceiverBound& receiver : _receivers) _places[static_cast<size_t>(receiver.storeSlot)] = 0;
}

}  // namespace voxelwater::world
