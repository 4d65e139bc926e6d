// Chunks in bulk and streaming through the C API: a bulk write steps on exactly as
// the same voxels written one call at a time, chunks taken out and brought back
// (as arrays or as bytes) keep every unit of water, water waits at the border of a
// missing chunk and flows on once it arrives, bad contents are refused by name
// with nothing changed, and the changed-columns query lists exactly the columns
// whose masses a step changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "capi/voxelwater_world.h"
#include "tests/capi/c_world.h"

namespace voxelwater::capi {
namespace {

// Drives the C API with whole chunks held as flat arrays and checks the results against something
// worked out separately: a twin world built voxel by voxel, the mass total from before a change,
// or the difference between two readings. Contents carries a chunk between calls, Terraced
// supplies an uneven scene whose water has somewhere to flow, and Read and Step wrap the calls the
// tests repeat. Digests compare whole worlds, Contents a single chunk. Where bytes or a list are
// wanted, a first call with a null buffer learns the size and a second one fills a buffer of that
// size.
constexpr int32_t Voxels = VOXELWATER_WORLD_CHUNK_VOXELS;
constexpr int32_t Columns = VOXELWATER_WORLD_CHUNK_COLUMNS;

// x runs fastest, then z, then y, so a horizontal layer is 256 consecutive entries. Voxel (2, 7,
// 3) is 2 + 48 + 1792 = 1842. With y 0 the same formula gives the index of a column in the bands
// array.
int32_t Index(int32_t _x, int32_t _y, int32_t _z) { return _x + 16 * _z + 256 * _y; }

/// A chunk's three arrays, air to begin with.
struct Contents {
  std::vector<int32_t> masses = std::vector<int32_t>(Voxels, 0);
  std::vector<uint8_t> states = std::vector<uint8_t>(Voxels, 0);
  // The sized constructor value-initializes the bands, so present is 0 in each column until a test
  // sets it.
  std::vector<voxelwater_world_ground_water> bands = std::vector<voxelwater_world_ground_water>(Columns);

  int64_t Mass() const {
    int64_t sum = 0;
    for (int32_t mass : masses) sum += mass;
    return sum;
  }
  bool operator==(const Contents& _other) const {
    // The bands are compared field by field, as a plain C struct has no operator== and its raw
    // bytes could include padding. The tie only refers to the fields, which outlive the
    // comparison.
    auto band = [](const voxelwater_world_ground_water& _b) { return std::tie(_b.present, _b.top, _b.bottom); };
    return masses == _other.masses && states == _other.states &&
           std::equal(bands.begin(), bands.end(), _other.bands.begin(),
                      [&](const auto& _a, const auto& _b) { return band(_a) == band(_b); });
  }
};

/// A stone floor at y 0..9 with a basin, a pool of water above it, a closed face
/// here and there and a ground-water band in one corner.
Contents Terraced() {
  Contents contents;
  for (int32_t x = 0; x < 16; ++x)
    for (int32_t z = 0; z < 16; ++z) {
      // The basin covers x and z 5..10 and its floor is five voxels lower. Water lies on the floor
      // where x is below 6, so the basin's column x 5 has it at y 5 and the rest at y 10, which
      // gives the first steps something to move.
      int32_t floor = (x > 4 && x < 11 && z > 4 && z < 11) ? 5 : 10;
      for (int32_t y = 0; y < floor; ++y) contents.states[Index(x, y, z)] = VOXELWATER_WORLD_SOLID;
      if (x < 6) contents.masses[Index(x, floor, z)] = VOXELWATER_WORLD_FULL_MASS;
      contents.states[Index(x, 40, z)] = VOXELWATER_WORLD_CLOSED_DOWN;
    }
  contents.bands[Index(15, 0, 15)] = {1, 12, 10};
  // The band spans y 10..12, and its voxels are written full to match, so that a chunk read back
  // right after the write equals these contents.
  for (int32_t y = 10; y <= 12; ++y) contents.masses[Index(15, y, 15)] = VOXELWATER_WORLD_FULL_MASS;
  return contents;
}

Contents Read(const World& _world, int32_t _chunkX, int32_t _chunkZ) {
  Contents contents;
  // The call takes no lengths, so each array must already have its full chunk size, which a fresh
  // Contents guarantees. A failure is recorded with EXPECT because ASSERT cannot be used in a
  // function that returns a value.
  EXPECT_EQ(voxelwater_world_read_chunk_contents(_world.get(), _chunkX, _chunkZ, contents.masses.data(),
                                                 contents.states.data(), contents.bands.data()),
            VOXELWATER_WORLD_OK)
      << voxelwater_world_last_error();
  return contents;
}

void Step(const World& _world, int32_t _steps) {
  // A failed ASSERT leaves this helper only; the calling test is marked failed but runs on.
  ASSERT_EQ(voxelwater_world_step(_world.get(), _steps, nullptr), VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
}

TEST(ChunkStreamingTest, ABulkWriteStepsOnAsTheSameVoxelsWrittenOneByOne) {
  World bulk(2, 1), single(2, 1);
  const Contents terraced = Terraced();
  ASSERT_EQ(voxelwater_world_write_chunk(bulk.get(), 1, 0, terraced.masses.data(), terraced.states.data(),
                                         terraced.bands.data()),
            VOXELWATER_WORLD_OK)
      << voxelwater_world_last_error();
  EXPECT_EQ(Read(bulk, 1, 0), terraced);
  for (int32_t i = 0; i < Voxels; ++i) {
    // Undoes Index and shifts x by 16, since the chunk written is (1, 0). For i 1842 this gives x
    // 16 + 2 = 18, y 7 and z 3.
    int32_t x = 16 + (i & 15), y = i >> 8, z = (i >> 4) & 15;
    // Zero entries are skipped because a new world already holds air there; the comparison with
    // Terraced after the loop would show it if that were not so.
    if (terraced.states[i] != 0) {
      ASSERT_EQ(voxelwater_world_set_state(single.get(), x, y, z, terraced.states[i]), VOXELWATER_WORLD_OK);
    }
    if (terraced.masses[i] != 0) {
      ASSERT_EQ(voxelwater_world_set_mass(single.get(), x, y, z, terraced.masses[i]), VOXELWATER_WORLD_OK);
    }
  }
  // Column 31, 15 of the world is column 15, 15 of chunk (1, 0), the one that has the band in
  // Terraced. The heights go in bottom first here, whereas the struct takes the top first.
  ASSERT_EQ(voxelwater_world_set_ground_water(single.get(), 31, 15, 31, 15, 10, 12), VOXELWATER_WORLD_OK);
  EXPECT_EQ(Read(single, 1, 0), terraced);
  Step(bulk, 30);
  Step(single, 30);
  EXPECT_EQ(bulk.Digest(), single.Digest());
  // Two worlds in which nothing happened would also have equal digests, so this makes sure the
  // steps did some work.
  EXPECT_NE(Read(bulk, 1, 0).masses, terraced.masses) << "the written water never moved";

  // Writing what a chunk holds records nothing, and only the masses may be given.
  const Contents now = Read(bulk, 1, 0);
  // Only the bulk world gets this write. If rewriting the same masses left any trace, or the null
  // arrays cleared states or bands, the digests could part after the next step.
  ASSERT_EQ(voxelwater_world_write_chunk(bulk.get(), 1, 0, now.masses.data(), nullptr, nullptr), VOXELWATER_WORLD_OK);
  Step(bulk, 1);
  Step(single, 1);
  EXPECT_EQ(bulk.Digest(), single.Digest());
}

TEST(ChunkStreamingTest, BadContentsAndChunksAreRefusedByNameAndChangeNothing) {
  World world(1, 1);
  Contents terraced = Terraced();
  ASSERT_EQ(voxelwater_world_write_chunk(world.get(), 0, 0, terraced.masses.data(), terraced.states.data(), nullptr),
            VOXELWATER_WORLD_OK);
  Step(world, 3);
  const uint64_t digest = world.Digest();
  Contents tooMuch = terraced, badState = terraced, upsideDown = terraced;
  // Each of the three copies breaks one rule by one entry: a mass one above 58500, a state of 64,
  // and a band whose top 3 lies below its bottom 9. The expected messages name the index of that
  // entry.
  tooMuch.masses[Index(2, 7, 3)] = 58501;
  badState.states[Index(0, 255, 15)] = 0x40;
  upsideDown.bands[Index(1, 0, 1)] = {1, 3, 9};
  const uint8_t garbage[40] = {'V', 'X', 'C', 'H', 'U', 'N', 'K', 0, 1};
  struct Case {
    const char* what;
    std::function<voxelwater_world_status()> run;
    voxelwater_world_status expected;
    const char* mentions;
  };
  const Case cases[] = {
      {"a mass above the most",
       [&] { return voxelwater_world_write_chunk(world.get(), 0, 0, tooMuch.masses.data(), nullptr, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "masses[1842] (voxel 2, 7, 3) is 58501, outside 0..58500"},
      {"a state bit that closes no face",
       [&] { return voxelwater_world_add_chunk_contents(world.get(), 1, 0, nullptr, badState.states.data(), nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "states[65520] (voxel 0, 255, 15) is 64"},
      {"a band upside down",
       [&] { return voxelwater_world_write_chunk(world.get(), 0, 0, nullptr, nullptr, upsideDown.bands.data()); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "ground_water[17]: column (1, 1) of chunk (0, 0)"},
      {"a missing chunk", [&] { return voxelwater_world_write_chunk(world.get(), 3, 0, terraced.masses.data(), nullptr, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "chunk_x, chunk_z (3, 0) names no chunk"},
      {"adding a chunk twice", [&] { return voxelwater_world_add_chunk_contents(world.get(), 0, 0, nullptr, nullptr, nullptr); },
       VOXELWATER_WORLD_REFUSED, "chunk (0, 0) is in the world already"},
      {"adding a chunk outside the world",
       [&] { return voxelwater_world_add_chunk_contents(world.get(), 1 << 28, 0, nullptr, nullptr, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "lies outside the world"},
      {"taking a missing chunk", [&] { return voxelwater_world_take_chunk(world.get(), 0, 4, nullptr, nullptr, nullptr); },
       VOXELWATER_WORLD_REFUSED, "chunk (0, 4) is not in the world"},
      {"saving a missing chunk", [&] {
         // Keys are pairs of chunk x and chunk z, and the count passed is the number of chunks,
         // not of integers: four values make two chunks.
         const int32_t keys[] = {0, 0, 5, 5};
         size_t size = 0;
         return voxelwater_world_save_chunks(world.get(), keys, 2, nullptr, 0, &size);
       },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "keys: chunk (5, 5) is not in the world"},
      {"saving a chunk twice", [&] {
         const int32_t keys[] = {0, 0, 0, 0};
         size_t size = 0;
         return voxelwater_world_save_chunks(world.get(), keys, 2, nullptr, 0, &size);
       },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "chunk (0, 0) is named twice"},
      {"damaged chunk bytes", [&] { return voxelwater_world_load_chunks(world.get(), garbage, sizeof garbage, nullptr); },
       VOXELWATER_WORLD_FILE_ERROR, "cannot load chunks from the memory buffer: it is damaged"},
      {"a world file as chunks", [&] {
         size_t size = 0;
         EXPECT_EQ(voxelwater_world_save_memory(world.get(), nullptr, 0, &size), VOXELWATER_WORLD_OK);
         std::vector<uint8_t> file(size);
         EXPECT_EQ(voxelwater_world_save_memory(world.get(), file.data(), file.size(), &size), VOXELWATER_WORLD_OK);
         return voxelwater_world_load_chunks(world.get(), file.data(), file.size(), nullptr);
       },
       VOXELWATER_WORLD_FILE_ERROR, "it is not a file of voxelwater chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.expected);
    // The message is copied before Digest makes another API call, so what is checked belongs to
    // the refused call.
    std::string message = voxelwater_world_last_error();
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    // Checked after each case rather than once at the end, so the trace names the call that
    // changed the world.
    EXPECT_EQ(world.Digest(), digest);
  }
  EXPECT_EQ(world.Digest(), digest);
  // A refused add must not leave a chunk behind, so the chunks are counted as well as the digest
  // compared.
  size_t count = 0;
  ASSERT_EQ(voxelwater_world_chunks(world.get(), nullptr, 0, &count), VOXELWATER_WORLD_OK);
  EXPECT_EQ(count, 1u);
}

TEST(ChunkStreamingTest, WaterWaitsAtAMissingChunkAndFlowsOnOnceItArrives) {
  World world(1, 1);
  // A floor with water against the east border, where no chunk is.
  voxelwater_world_box floor = {0, 0, 0, 15, 9, 15};
  voxelwater_world_box water = {12, 10, 0, 15, 12, 15};
  ASSERT_EQ(voxelwater_world_fill_solid(world.get(), &floor), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_water(world.get(), &water, VOXELWATER_WORLD_FULL_MASS, nullptr), VOXELWATER_WORLD_OK);
  const int64_t mass = world.Mass();
  // Starts at 1 so that the loop runs at all. It then checks every 50 steps and gives up after
  // 2000, which keeps water that never settles from hanging the test.
  size_t active = 1;
  for (int32_t steps = 0; active > 0 && steps < 2000; steps += 50) {
    Step(world, 50);
    ASSERT_EQ(voxelwater_world_active_chunks(world.get(), nullptr, 0, &active), VOXELWATER_WORLD_OK);
  }
  ASSERT_EQ(active, 0u) << "the water did not settle against the missing chunk";
  EXPECT_EQ(world.Mass(), mass);

  Contents floorOnly;
  // Ten layers of 256 entries are y 0..9, because y is the slowest part of the index. The new
  // floor is level with the old one, so the water at y 10 and above can cross.
  for (int32_t i = 0; i < 10 * 256; ++i) floorOnly.states[i] = VOXELWATER_WORLD_SOLID;
  ASSERT_EQ(voxelwater_world_add_chunk_contents(world.get(), 1, 0, nullptr, floorOnly.states.data(), nullptr),
            VOXELWATER_WORLD_OK);
  Step(world, 20);
  // The added chunk was given no masses, so water found in it must have come over the border from
  // chunk (0, 0).
  EXPECT_GT(Read(world, 1, 0).Mass(), 0) << "the settled water was not woken by its new neighbour";
  EXPECT_EQ(world.Mass(), mass);
}

TEST(ChunkStreamingTest, ChunksTakenOutAndBroughtBackKeepEveryUnitOfWater) {
  World world(3, 1);
  const Contents terraced = Terraced();
  // The bands are left out on purpose: a band refills its voxels, and the total mass could then
  // not be expected to stay constant.
  for (int32_t x = 0; x < 3; ++x)
    ASSERT_EQ(voxelwater_world_write_chunk(world.get(), x, 0, terraced.masses.data(), terraced.states.data(), nullptr),
              VOXELWATER_WORLD_OK);
  const int64_t mass = world.Mass();
  Step(world, 5);
  ASSERT_EQ(world.Mass(), mass);

  // As arrays: the middle chunk out while the water flows, then back.
  Contents taken;
  ASSERT_EQ(voxelwater_world_take_chunk(world.get(), 1, 0, taken.masses.data(), taken.states.data(),
                                        taken.bands.data()),
            VOXELWATER_WORLD_OK);
  // The taken water has left the world and exists only in the arrays, so the two sums together
  // must give the old total. The same holds after stepping with the gap in place.
  EXPECT_EQ(world.Mass() + taken.Mass(), mass);
  Step(world, 5);
  EXPECT_EQ(world.Mass() + taken.Mass(), mass);
  ASSERT_EQ(voxelwater_world_add_chunk_contents(world.get(), 1, 0, taken.masses.data(), taken.states.data(),
                                                taken.bands.data()),
            VOXELWATER_WORLD_OK);
  EXPECT_EQ(Read(world, 1, 0), taken);
  Step(world, 5);
  EXPECT_EQ(world.Mass(), mass);

  // As bytes: two chunks saved, taken, and loaded into the world again.
  const int32_t keys[] = {2, 0, 0, 0};
  size_t size = 0;
  ASSERT_EQ(voxelwater_world_save_chunks(world.get(), keys, 2, nullptr, 0, &size), VOXELWATER_WORLD_OK);
  std::vector<uint8_t> bytes(size);
  ASSERT_EQ(voxelwater_world_save_chunks(world.get(), keys, 2, bytes.data(), bytes.size(), &size), VOXELWATER_WORLD_OK);
  // Read before the chunks are removed, as these are the only reference for what loading must
  // restore.
  const Contents east = Read(world, 2, 0), west = Read(world, 0, 0);
  // One chunk goes by take with null arrays, which drops its contents, and the other by remove, so
  // both ways out are followed by a load.
  ASSERT_EQ(voxelwater_world_take_chunk(world.get(), 2, 0, nullptr, nullptr, nullptr), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_remove_chunk(world.get(), 0, 0), VOXELWATER_WORLD_OK);
  size_t loaded = 0;
  ASSERT_EQ(voxelwater_world_load_chunks(world.get(), bytes.data(), bytes.size(), &loaded), VOXELWATER_WORLD_OK)
      << voxelwater_world_last_error();
  EXPECT_EQ(loaded, 2u);
  EXPECT_EQ(Read(world, 2, 0), east);
  EXPECT_EQ(Read(world, 0, 0), west);
  EXPECT_EQ(world.Mass(), mass);
  // Both chunks are in the world now, so loading them again must be refused rather than double
  // their water; the mass check at the end would show any extra.
  EXPECT_EQ(voxelwater_world_load_chunks(world.get(), bytes.data(), bytes.size(), &loaded), VOXELWATER_WORLD_REFUSED);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("chunk (2, 0) is in the world already"), std::string::npos);
  Step(world, 20);
  EXPECT_EQ(world.Mass(), mass);
}

using ColumnKey = std::tuple<int32_t, int32_t, int32_t, int32_t>;  // chunk x, chunk z, z, x
using Ranges = std::map<ColumnKey, std::pair<int32_t, int32_t>>;

/// The columns whose masses differ between two readings of the same chunks.
void AddDifferences(Ranges& _ranges, int32_t _chunkX, const Contents& _before, const Contents& _after) {
  for (int32_t i = 0; i < Voxels; ++i) {
    if (_before.masses[i] == _after.masses[i]) continue;
    // The first change in a column sets both ends of its range to that y, and later ones widen it:
    // changes at y 5 and y 9 give 5..5, then 5..9. Chunk z is fixed at 0, so this serves only
    // worlds one chunk deep.
    auto [at, fresh] = _ranges.try_emplace({_chunkX, 0, (i >> 4) & 15, i & 15}, i >> 8, i >> 8);
    at->second.first = std::min(at->second.first, i >> 8);
    at->second.second = std::max(at->second.second, i >> 8);
  }
}

Ranges Listed(const World& _world, int64_t _since) {
  size_t count = 0;
  EXPECT_EQ(voxelwater_world_changed_columns(_world.get(), _since, nullptr, 0, &count), VOXELWATER_WORLD_OK)
      << voxelwater_world_last_error();
  std::vector<voxelwater_world_column_change> columns(count);
  EXPECT_EQ(voxelwater_world_changed_columns(_world.get(), _since, columns.data(), columns.size(), &count),
            VOXELWATER_WORLD_OK);
  Ranges ranges;
  // The map sorts its keys and merges equal ones, which would hide a wrong order or a repeated
  // column. The order is therefore kept separately, and the sizes are compared below.
  std::vector<ColumnKey> order;
  for (const auto& c : columns) {
    ranges[{c.chunk_x, c.chunk_z, c.z, c.x}] = {c.min_y, c.max_y};
    order.emplace_back(c.chunk_x, c.chunk_z, c.z, c.x);
  }
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(ranges.size(), columns.size()) << "a column listed twice";
  return ranges;
}

TEST(ChunkStreamingTest, TheChangedColumnsAreExactlyThoseWhoseMassesTheStepsChanged) {
  World world(2, 1);
  Contents terraced = Terraced();
  terraced.bands[Index(15, 0, 15)] = {};  // a band refills its voxels: a change of none
  for (int32_t x = 0; x < 2; ++x)
    ASSERT_EQ(voxelwater_world_write_chunk(world.get(), x, 0, terraced.masses.data(), terraced.states.data(),
                                           terraced.bands.data()),
              VOXELWATER_WORLD_OK);
  // Starts at -1 so that a call that leaves the value untouched cannot pass for a count of 0.
  int64_t steps = -1;
  ASSERT_EQ(voxelwater_world_step_count(world.get(), &steps), VOXELWATER_WORLD_OK);
  EXPECT_EQ(steps, 0);
  // The chunks were written before the first step, and such writes do not count as changes made by
  // steps.
  EXPECT_TRUE(Listed(world, 0).empty());

  Ranges sinceFirst;
  for (int32_t step = 1; step <= 6; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    // Both chunks must be read before the step, since the expected ranges come from comparing
    // these readings with the ones after it.
    Contents before[2] = {Read(world, 0, 0), Read(world, 1, 0)};
    Step(world, 1);
    Ranges expected;
    for (int32_t x = 0; x < 2; ++x) AddDifferences(expected, x, before[x], Read(world, x, 0));
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(Listed(world, step - 1), expected);
    // The sum is later compared with the changes since step 1, which cover steps 2 to 6, so the
    // first step is left out.
    if (step == 1) continue;
    for (auto& [column, range] : expected) {
      auto [at, fresh] = sinceFirst.try_emplace(column, range);
      // Ranges are joined step by step instead of comparing step 1 with step 6, because a mass
      // that changes and later returns to its old value still counts. A column with 5..6 in one
      // step and 8..8 in another ends as 5..8.
      at->second = {std::min(at->second.first, range.first), std::max(at->second.second, range.second)};
    }
  }
  EXPECT_EQ(Listed(world, 1), sinceFirst);
  EXPECT_TRUE(Listed(world, 6).empty());
  size_t count = 0;
  // Six steps have been made, so 6 is the latest valid start and gives an empty list, while 7 lies
  // in the future.
  EXPECT_EQ(voxelwater_world_changed_columns(world.get(), 7, nullptr, 0, &count), VOXELWATER_WORLD_INVALID_ARGUMENT);

  // The history is bounded, and a removed chunk's columns are no longer listed.
  Step(world, 70);
  // The world is now at step 76. Looking back 71 steps to step 5 is refused, while the 56 steps
  // back to step 20 used below are still held.
  EXPECT_EQ(voxelwater_world_changed_columns(world.get(), 5, nullptr, 0, &count), VOXELWATER_WORLD_REFUSED);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("read every chunk instead"), std::string::npos);
  ASSERT_EQ(voxelwater_world_remove_chunk(world.get(), 1, 0), VOXELWATER_WORLD_OK);
  for (const auto& [column, range] : Listed(world, 20)) EXPECT_EQ(std::get<0>(column), 0);
}

}  // namespace
}  // namespace voxelwater::capi
