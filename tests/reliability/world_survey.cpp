// The survey walks chunks in ascending key order and each chunk's masses section
// by section. A section whose voxels all hold one value is mixed in as that value,
// whether or not it has an array of its own, so the fingerprint depends on the
// masses alone and not on which sections happen to be materialised.
#include "tests/reliability/world_survey.h"

#include <algorithm>
#include <limits>

#include "world/chunk_memory.h"

namespace voxelwater::reliability {
namespace {

class Mixer {
 public:
  void Add(uint64_t _value) {
    state_ = (state_ ^ _value) * 0x9E3779B97F4A7C15ull;
    state_ ^= state_ >> 29;
  }
  void Add(ChunkKey _key) { Add(uint64_t{static_cast<uint32_t>(_key.x)} << 32 | static_cast<uint32_t>(_key.z)); }
  uint64_t Value() const { return state_; }

 private:
  uint64_t state_ = 0x243F6A8885A308D3ull;
};

/// Which form a section took in the mix, so that one value cannot pass for 1024.
enum SectionForm : uint64_t { OneValue = 1, Values = 2 };

void SurveySection(const world::SectionedLayer<int32_t>& _masses, int32_t _section, Mixer& _mixer,
                   WorldSurvey& _survey) {
  const int32_t* values = _masses.Section(_section);
  if (values == nullptr || world::IsUniform(values)) {
    int32_t mass = values == nullptr ? _masses.Default(_section) : values[0];
    _mixer.Add(OneValue);
    _mixer.Add(static_cast<uint32_t>(mass));
    _survey.totalMass += int64_t{mass} * VoxelsPerSection;
    _survey.leastMass = std::min(_survey.leastMass, mass);
    return;
  }
  _mixer.Add(Values);
  for (int32_t i = 0; i < VoxelsPerSection; i += 2) {
    _mixer.Add(uint64_t{static_cast<uint32_t>(values[i])} << 32 | static_cast<uint32_t>(values[i + 1]));
    _survey.totalMass += int64_t{values[i]} + values[i + 1];
    _survey.leastMass = std::min({_survey.leastMass, values[i], values[i + 1]});
  }
}

}  // namespace

WorldSurvey Survey(const world::World& _world) {
  WorldSurvey survey;
  survey.leastMass = std::numeric_limits<int32_t>::max();
  Mixer mixer;
  std::vector<ChunkKey> keys = _world.ChunkKeys();
  mixer.Add(keys.size());
  for (ChunkKey key : keys) {
    const WaterDataHandle& chunk = _world.Handle(key);
    mixer.Add(key);
    world::SectionedLayer<int32_t> masses = world::MassLayer(chunk);
    for (int32_t s = 0; s < SectionsPerChunk; ++s) SurveySection(masses, s, mixer, survey);
    for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) mixer.Add(chunk.activeVoxels[w]);
  }
  std::vector<ChunkKey> active = _world.ActiveChunks();
  mixer.Add(active.size());
  for (ChunkKey key : active) mixer.Add(key);
  survey.fingerprint = mixer.Value();
  if (keys.empty()) survey.leastMass = 0;
  return survey;
}

}  // namespace voxelwater::reliability
