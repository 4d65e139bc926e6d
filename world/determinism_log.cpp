// The determinism log's digests and its comparison.
#include "world/determinism_log.h"

#include <algorithm>
#include <utility>

#include "engine/native_collections.h"
#include "world/chunk_memory.h"
#include "world/digest.h"

namespace voxelwater::world {
namespace {

uint64_t MassDigest(const WaterDataHandle& _chunk) {
  Fnv1a64 digest;
  SectionedLayer<int32_t> masses = MassLayer(_chunk);
  // Reading voxel by voxel makes the digest independent of storage: a section with an array of
  // equal values digests like one that holds only its default.
  for (int32_t v = 0; v < VoxelsPerChunk; ++v) digest.Add(masses.Read(v));
  return digest.Value();
}

uint64_t ActiveDigest(const WaterDataHandle& _chunk) {
  Fnv1a64 digest;
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) digest.Add(_chunk.activeVoxels[w]);
  return digest.Value();
}

uint64_t PairsDigest(std::vector<std::pair<int32_t, int32_t>> _pairs) {
  // Sorts by voxel, then by the second value, so (7, 2), (3, 5) and (3, 5), (7, 2) give the same
  // digest.
  std::sort(_pairs.begin(), _pairs.end());
  Fnv1a64 digest;
  // The cast fixes the count at four bytes, whatever the width of size_t. An empty list still
  // digests its count of 0.
  digest.Add(static_cast<uint32_t>(_pairs.size()));
  for (auto [first, second] : _pairs) {
    digest.Add(first);
    digest.Add(second);
  }
  return digest.Value();
}

uint64_t FlowsDigest(const WaterDataHandle& _chunk) {
  std::vector<std::pair<int32_t, int32_t>> entries;
  FlowMap(_chunk.flows.header).ForEachEntry([&](int32_t _voxel, int32_t _change) { entries.emplace_back(_voxel, _change); });
  return PairsDigest(std::move(entries));
}

uint64_t IncomingDigest(const WaterDataHandle& _chunk) {
  std::vector<std::pair<int32_t, int32_t>> entries;
  const IncomingFlow* elements = _chunk.incomingFlows.header->elements;
  // Several entries for one voxel are kept apart, not summed: amounts 2 and 3 digest differently
  // from a single 5.
  for (int32_t i = 0; i < BufferCount(_chunk.incomingFlows); ++i)
    entries.emplace_back(elements[i].voxelIndex, elements[i].amount);
  return PairsDigest(std::move(entries));
}

uint64_t WakesDigest(const WaterDataHandle& _chunk) {
  std::vector<std::pair<int32_t, int32_t>> entries;
  const int32_t* elements = _chunk.pendingWakes.header->elements;
  // The 0 only fills the pair. A voxel listed twice counts twice, so the number of wakes matters
  // as well as their voxels.
  for (int32_t i = 0; i < BufferCount(_chunk.pendingWakes); ++i) entries.emplace_back(elements[i], 0);
  return PairsDigest(std::move(entries));
}

std::string Where(const ChunkDigests& _entry) {
  return "step " + std::to_string(_entry.step) + ", after " + _entry.job + ", chunk (" + std::to_string(_entry.key.x) +
         ", " + std::to_string(_entry.key.z) + ")";
}

/// What differs between two entries of the same step, job and chunk, or nothing.
std::optional<std::string> DifferingPart(const ChunkDigests& _a, const ChunkDigests& _b) {
  // When several parts differ, the first in this order is named and the rest go unmentioned.
  if (_a.masses != _b.masses) return "its masses differ";
  if (_a.activeBits != _b.activeBits) return "its active bits differ";
  if (_a.flows != _b.flows) return "its flows entries differ";
  if (_a.incomingFlows != _b.incomingFlows) return "its incomingFlows entries differ";
  if (_a.pendingWakes != _b.pendingWakes) return "its pendingWakes entries differ";
  return std::nullopt;
}

bool SameMoment(const ChunkDigests& _a, const ChunkDigests& _b) {
  return _a.step == _b.step && _a.job == _b.job && KeysEqual(_a.key, _b.key);
}

}  // namespace

void DeterminismLog::Record(const char* _job, ChunkKey _key, const WaterDataHandle& _chunk) {
  // The values follow the member order of ChunkDigests. The five digests share one type, so
  // swapping two would compile and mislabel a difference. BeginStep must have run before, or the
  // entry carries step -1.
  entries_.push_back({step_, _job, _key, MassDigest(_chunk), ActiveDigest(_chunk), FlowsDigest(_chunk),
                      IncomingDigest(_chunk), WakesDigest(_chunk)});
}

// Entries are compared by position, so both runs must record their chunks in the same order.
std::optional<std::string> FirstDifference(const DeterminismLog& _expected, const DeterminismLog& _actual) {
  const std::vector<ChunkDigests>& expected = _expected.Entries();
  const std::vector<ChunkDigests>& actual = _actual.Entries();
  for (size_t i = 0; i < std::min(expected.size(), actual.size()); ++i) {
    // Comes before the digests, since those of different chunks, jobs or steps say nothing about
    // each other; a skipped entry shows up here.
    if (!SameMoment(expected[i], actual[i]))
      return Where(expected[i]) + ": the other run logged " + Where(actual[i]) + " in its place";
    if (auto part = DifferingPart(expected[i], actual[i])) return Where(expected[i]) + ": " + *part;
  }
  // Every shared position agreed, so only the lengths can still differ.
  if (expected.size() == actual.size()) return std::nullopt;
  // With 12 expected and 10 actual entries, expected[10] is the first without a partner.
  const ChunkDigests& extra = expected.size() > actual.size() ? expected[actual.size()] : actual[expected.size()];
  return Where(extra) + ": only one run logged it";
}

}  // namespace voxelwater::world
