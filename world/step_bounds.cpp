// The buffer bounds of a step: per listed chunk and per horizontal direction, what
// lies on the chunk's border toward that direction, credited to the chunk beside
// that border.
#include "world/step_bounds.h"

#include <algorithm>
#include <array>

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
constexpr uint64_t LastRow = 0xFFFF000000000000ull;
constexpr int32_t WordsPerLayer = VoxelsPerLayer / 64;

/// The four 16-bit lanes of _lanes added up.
int32_t SumOfLanes(uint64_t _lanes) { return static_cast<int32_t>((_lanes * FirstOfEachRow) >> 48); }

void CountOnBorders(int32_t _voxelIndex, BorderCounts& _counts) {
  int32_t x = VoxelX(_voxelIndex), z = VoxelZ(_voxelIndex);
  _counts[0] += x == 0;
  _counts[1] += x == ChunkSize - 1;
  _counts[2] += z == 0;
  _counts[3] += z == ChunkSize - 1;
}

/// Per byte of _bits, how many of its bits are set; counted without a popcount
/// instruction, which the baseline processor lacks.
uint64_t SetBitsPerByte(uint64_t _bits) {
  _bits -= (_bits >> 1) & 0x5555555555555555ull;
  _bits = (_bits & 0x3333333333333333ull) + ((_bits >> 2) & 0x3333333333333333ull);
  return (_bits + (_bits >> 4)) & 0x0F0F0F0F0F0F0F0Full;
}

/// The eight bytes of _bytes added up.
int32_t SumOfBytes(uint64_t _bytes) { return static_cast<int32_t>((_bytes * 0x0101010101010101ull) >> 56); }

/// A cache line of active words holds two layers.
constexpr int32_t WordsPerLine = 2 * WordsPerLayer;

/// The rows of a line's two layers at z = 0 (low half) and z = 15 (high half).
uint64_t EdgeRowsOfLine(const uint64_t* _line) {
  return (_line[0] & FirstRow) | (_line[WordsPerLayer] & FirstRow) << 16 | (_line[WordsPerLayer - 1] & LastRow) >> 16 |
         (_line[WordsPerLine - 1] & LastRow);
}

bool IsZeroLine(const uint64_t* _line) {
  uint64_t any = 0;
  for (int32_t w = 0; w < WordsPerLine; ++w) any |= _line[w];
  return any == 0;
}

}  // namespace

BorderCounts ActiveVoxelsOnBorders(const WaterDataHandle& _chunk) {
  // Only an active voxel calls a rule, and it makes at most one side call per
  // direction (the open path and the ground-water path exclude each other, and
  // each calls its side rule once for each of the four directions). A side flow
  // leaves the chunk only from the border toward its direction. The calculation
  // only clears active bits, so the bits as the collection left them bound it.
  // Water lies in a few layers, so most lines hold no active bit and are skipped.
  // One 16-bit lane per row gathers the row's first (or last) bit of every word:
  // at most 1024 in a lane and 4096 in all four, so no lane carries into the next.
  uint64_t rowStarts = 0, rowEnds = 0;
  int32_t firstRows = 0, lastRows = 0;
  for (const uint64_t* line = _chunk.activeVoxels; line < _chunk.activeVoxels + ActiveWordsPerChunk;
       line += WordsPerLine) {
    if (IsZeroLine(line)) continue;
    for (int32_t w = 0; w < WordsPerLine; ++w) {
      rowStarts += line[w] & FirstOfEachRow;
      rowEnds += (line[w] >> (ChunkSize - 1)) & FirstOfEachRow;
    }
    uint64_t edgeRowBits = SetBitsPerByte(EdgeRowsOfLine(line));
    firstRows += SumOfBytes(edgeRowBits & 0x00000000FFFFFFFFull);
    lastRows += SumOfBytes(edgeRowBits >> 32);
  }
  return {SumOfLanes(rowStarts), SumOfLanes(rowEnds), firstRows, lastRows};
}

BorderCounts EntriesOnBorders(const WaterDataHandle& _chunk) {
  // Applying one flows entry wakes each horizontal neighbour once, and only a
  // voxel on a border has its neighbour in the chunk beside it. The entries at
  // application time are the flows entries plus the voxels merged in from
  // incomingFlows, so counting both (a voxel possibly twice) bounds the wakes.
  BorderCounts counts{};
  // Between two emptyings a flows map is only added to, so its entries are the
  // slots below UsedSlots, and its buckets need no walk.
  FlowMap flows(_chunk.flows.header);
  for (int32_t slot = 0; slot < flows.UsedSlots(); ++slot) CountOnBorders(flows.KeyAt(slot), counts);
  const IncomingFlow* incoming = _chunk.incomingFlows.header->elements;
  for (int32_t i = 0; i < BufferCount(_chunk.incomingFlows); ++i) CountOnBorders(incoming[i].voxelIndex, counts);
  return counts;
}

void CreditNeighbours(const ChunkStore& _store, std::span<const ChunkKey> _keys, std::span<const BorderCounts> _counts,
                      ReceiverBounds& _receivers) {
  // A receiver's place in _receivers, plus one, waits in its own memory while
  // the credits are added up, so that merging takes no search.
  _receivers.clear();
  for (size_t i = 0; i < _keys.size(); ++i)
    for (size_t d = 0; d < Directions.size(); ++d) {
      if (_counts[i][d] == 0) continue;
      ChunkKey neighbour = OffsetKey(_keys[i], Directions[d].x, Directions[d].z);
      WaterDataHandle* receiver = _store.Find(neighbour);
      if (receiver == nullptr) continue;
      int32_t credit = std::min(_counts[i][d], BorderVoxels);
      int32_t& place = ReceiverPlace(*receiver);
      if (place == 0) {
        _receivers.push_back({neighbour, receiver, credit});
        place = static_cast<int32_t>(_receivers.size());
      } else {
        _receivers[place - 1].bound += credit;
      }
    }
  for (const ReceiverBound& receiver : _receivers) ReceiverPlace(*receiver.chunk) = 0;
}

}  // namespace voxelwater::world
