// The C API: every kind of bad argument is refused by name with nothing changed,
// the process's one engine is fixed by its first world, a failed step is reported
// and refused until the world is loaded again, and what is read, saved and loaded
// matches what was written. The world-file fuzz corpus is replayed through the
// memory load.
#include "capi/voxelwater_world.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "capi/process_engine.h"
#include "tests/capi/c_world.h"
#include "tests/reliability/input_checks.h"

namespace voxelwater::capi {
namespace {

/// A column of water on a terrace and a few steps, so masses, states and the active set all hold something.
void PourAndStep(voxelwater_world* _world) {
  // The ground covers x 0..31 and z 0..15, both chunks of the default world, up to y 9.
  voxelwater_world_box ground = {0, 0, 0, 31, 9, 15};
  // The column is 2 by 2 voxels and 11 high, 44 voxels in all. It stands on the ground inside
  // chunk (0, 0), so the other chunk starts without water.
  voxelwater_world_box water = {2, 10, 2, 3, 20, 3};
  ASSERT_EQ(voxelwater_world_fill_solid(_world, &ground), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_fill_water(_world, &water, VOXELWATER_WORLD_FULL_MASS, nullptr), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_step(_world, 5, nullptr), VOXELWATER_WORLD_OK) << voxelwater_world_last_error();
}

// All cases run against the same world in turn, with no reset between them. That works only
// because a refused call must leave the digest alone, and it means a new case here must not be one
// that succeeds in changing the world.
TEST(WorldApiTest, BadArgumentsAreRefusedByNameAndChangeNothing) {
  World world;
  PourAndStep(world.get());
  const uint64_t digest = world.Digest();
  voxelwater_world* w = world.get();
  int32_t value = 0;
  uint8_t state = 0;
  size_t count = 0;
  // This buffer has several uses below: its address poses as a world handle, and it stands in as a
  // key buffer and a save buffer whose stated capacity is too small.
  int32_t column[VOXELWATER_WORLD_COLUMN_VOXELS];
  // Four heights fill the 2 by 2 terrain of the cases below. 300 is above the highest voxel, y
  // 255, so the first height is the one reported.
  std::vector<int32_t> heights(4, 300);
  // With chunks 16 wide, x 33 falls in chunk 2, while the world has only chunks 0 and 1 along x.
  // The minimum corner is inside, so the whole box has to be checked, not just where it starts.
  const voxelwater_world_box outside = {30, 0, 0, 33, 3, 3};
  // The minimum x of 3 exceeds the maximum of 2. The negative mass case passes this box too, and
  // its message must name the mass, so the mass is checked before the box.
  const voxelwater_world_box inverted = {3, 0, 0, 2, 0, 0};
  const uint8_t garbage[3] = {1, 2, 3};
  // A call that is expected to be refused. The status must match exactly, while mentions need only
  // appear somewhere in the message, so that the rest of the wording can change.
  struct Case {
    const char* call;
    std::function<voxelwater_world_status()> run;
    voxelwater_world_status status;
    const char* mentions;
  };
  const Case cases[] = {
      {"null world", [&] { return voxelwater_world_set_mass(nullptr, 0, 0, 0, 1); }, VOXELWATER_WORLD_INVALID_ARGUMENT,
       "voxelwater_world_set_mass: world is null"},
      {"a foreign handle", [&] { return voxelwater_world_add_chunk(reinterpret_cast<voxelwater_world*>(column), 5, 5); },
       VOXELWATER_WORLD_INVALID_HANDLE, "world is not a live world: destroyed, or never created"},
      {"a destroyed handle", [&] {
         // The handle is created and destroyed inside the case, so it was once valid. The step
         // must be refused by looking the handle up, since the world behind it is gone.
         voxelwater_world* gone = nullptr;
         EXPECT_EQ(voxelwater_world_create(nullptr, 1, 1, &gone), VOXELWATER_WORLD_OK);
         EXPECT_EQ(voxelwater_world_destroy(gone), VOXELWATER_WORLD_OK);
         return voxelwater_world_step(gone, 1, nullptr);
       },
       VOXELWATER_WORLD_INVALID_HANDLE, "voxelwater_world_step: world is not a live world"},
      {"a world of 0 by 3 chunks", [&] {
         // One size of zero beside a positive one is refused, whereas a world of 0 by 0 is allowed
         // and used by later tests as an empty world to load into.
         voxelwater_world* other = nullptr;
         return voxelwater_world_create(nullptr, 0, 3, &other);
       },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "chunks_x, chunks_z (0, 3) is not a size of a world"},
      {"y above the world", [&] { return voxelwater_world_set_mass(w, 0, 256, 0, 1); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "y 256 lies outside 0..255"},
      {"a column in no chunk", [&] { return voxelwater_world_set_state(w, -1, 5, 0, 0); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "x, z (-1, 0) lies in chunk (-1, 0)"},
      {"mass above the most", [&] { return voxelwater_world_set_mass(w, 0, 30, 0, 58501); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "mass 58501 lies outside 0..58500"},
      {"negative mass", [&] { return voxelwater_world_fill_water(w, &inverted, -5, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "mass -5"},
      {"state beyond the faces", [&] { return voxelwater_world_set_state(w, 0, 30, 0, 0x40); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "state 64 lies outside 0..63"},
      {"null out pointer", [&] { return voxelwater_world_mass(w, 0, 0, 0, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "mass is null"},
      {"null box", [&] { return voxelwater_world_fill_solid(w, nullptr); }, VOXELWATER_WORLD_INVALID_ARGUMENT,
       "box is null"},
      {"box leaving the world", [&] { return voxelwater_world_fill_water(w, &outside, 100, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "voxelwater_world_fill_water: box (30, 0, 0)..(33, 3, 3) reaches chunk (2, 0)"},
      {"inverted box", [&] { return voxelwater_world_close_faces(w, &inverted, 1); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "minimum corner"},
      {"ground water upside down", [&] { return voxelwater_world_set_ground_water(w, 0, 0, 1, 1, 9, 3); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "top 3 lies outside 9..255"},
      {"terrain too high", [&] { return voxelwater_world_place_terrain(w, 0, 0, 2, 2, heights.data()); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "heights: terrain height 0 is 300"},
      {"terrain outside", [&] { return voxelwater_world_place_terrain(w, 31, 0, 2, 2, heights.data()); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "origin_x, origin_z, size_x, size_z: columns (31, 0)..(32, 1)"},
      {"terrain without heights", [&] { return voxelwater_world_place_terrain(w, 0, 0, 2, 2, nullptr); },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "heights is null"},
      {"zero steps", [&] { return voxelwater_world_step(w, 0, nullptr); }, VOXELWATER_WORLD_INVALID_ARGUMENT,
       "steps 0 lies outside 1..1000000"},
      {"a chunk twice", [&] { return voxelwater_world_add_chunk(w, 1, 0); }, VOXELWATER_WORLD_REFUSED, "(1, 0)"},
      {"removing a missing chunk", [&] { return voxelwater_world_remove_chunk(w, 7, 7); }, VOXELWATER_WORLD_REFUSED,
       "chunk (7, 7) is not in the world"},
      {"a short column buffer", [&] { return voxelwater_world_read_column(w, 0, 0, column, 255); },
       VOXELWATER_WORLD_BUFFER_TOO_SMALL, "masses holds 255 values; 256 are needed"},
      {"a short chunk buffer", [&] { return voxelwater_world_read_chunk(w, 0, 0, column, 256); },
       VOXELWATER_WORLD_BUFFER_TOO_SMALL, "65536 are needed"},
      {"a short key buffer", [&] { return voxelwater_world_chunks(w, column, 1, &count); },
       VOXELWATER_WORLD_BUFFER_TOO_SMALL, "keys holds 1 keys; 2 are needed"},
      {"a short save buffer", [&] { return voxelwater_world_save_memory(w, column, 16, &count); },
       VOXELWATER_WORLD_BUFFER_TOO_SMALL, "buffer holds 16 bytes"},
      {"a damaged world file", [&] { return voxelwater_world_load_memory(w, garbage, sizeof garbage); },
       VOXELWATER_WORLD_FILE_ERROR, "cannot load world from the memory buffer: it is not a voxelwater world"},
      {"null bytes", [&] { return voxelwater_world_load_memory(w, nullptr, 10); }, VOXELWATER_WORLD_INVALID_ARGUMENT,
       "bytes is null"},
      {"a missing file", [&] { return voxelwater_world_load_file(w, "/nonexistent/world"); },
       VOXELWATER_WORLD_FILE_ERROR, "/nonexistent/world"},
      {"a device, which never ends", [&] { return voxelwater_world_load_file(w, "/dev/zero"); },
       VOXELWATER_WORLD_FILE_ERROR, "/dev/zero: it is a character device, not a regular file"},
      {"null path", [&] { return voxelwater_world_save_file(w, nullptr); }, VOXELWATER_WORLD_INVALID_ARGUMENT,
       "path is null"},
      {"other engine settings", [&] {
         voxelwater_world_settings settings{};
         // Taking the live count and adding one makes the request differ from the running engine
         // however many workers it started with on this machine.
         settings.worker_count = LiveEngine()->WorkerCount() + 1;
         voxelwater_world* other = nullptr;
         return voxelwater_world_create(&settings, 1, 1, &other);
       },
       VOXELWATER_WORLD_ENGINE_ERROR, "fixed by its first world"},
      {"a bad build", [&] {
         voxelwater_world_settings settings{};
         // The valid builds are 0..2, so 3 is the first value past the end. This is an invalid
         // argument, not the engine error that a valid but different setting gets.
         settings.build = 3;
         voxelwater_world* other = nullptr;
         return voxelwater_world_create(&settings, 1, 1, &other);
       },
       VOXELWATER_WORLD_INVALID_ARGUMENT, "settings.build 3 lies outside 0..2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    EXPECT_EQ(c.run(), c.status);
    // The message is copied before the digest is read, so that it is the one the refused call
    // left.
    std::string message = voxelwater_world_last_error();
    EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
    // Comparing after every case, and not once at the end, ties a change to the call that made it
    // through the trace.
    EXPECT_EQ(world.Digest(), digest);
  }
  // After all the refusals the world still answers reads, and the voxel at the origin is still the
  // solid ground that PourAndStep laid.
  EXPECT_EQ(voxelwater_world_mass(w, 0, 0, 0, &value), VOXELWATER_WORLD_OK);
  EXPECT_EQ(voxelwater_world_state(w, 0, 0, 0, &state), VOXELWATER_WORLD_OK);
  EXPECT_EQ(state, VOXELWATER_WORLD_SOLID);
}

TEST(WorldApiTest, TheVersionNumbersAreTheHeadersAndSpellTheVersion) {
  // Starting at -1 makes a number that was never written fail the comparison, which a start at 0
  // could hide.
  int32_t major = -1, minor = -1, patch = -1;
  voxelwater_world_version_numbers(&major, &minor, &patch);
  EXPECT_EQ(major, VOXELWATER_WORLD_VERSION_MAJOR);
  EXPECT_EQ(minor, VOXELWATER_WORLD_VERSION_MINOR);
  EXPECT_EQ(patch, VOXELWATER_WORLD_VERSION_PATCH);
  EXPECT_EQ(std::string(voxelwater_world_version()),
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
  // Each out pointer may be null, and passing three nulls must simply return.
  voxelwater_world_version_numbers(nullptr, nullptr, nullptr);
}

TEST(WorldApiTest, AReportOfALaterVersionIsWrittenToItsSizeAndAnEarlierOneRefused) {
  World world;
  PourAndStep(world.get());
  // A caller built with a larger report: the fields it knows and this version's
  // are written, the rest zeroed.
  struct Later {
    // The known report comes first, so its address is also that of the larger struct, and passing
    // sizeof later tells the library that laterField is there to be written.
    voxelwater_world_step_report report;
    int64_t laterField;
  } later;
  // Filling with a non-zero pattern lets the zero expected in laterField prove that the library
  // wrote past the fields it knows.
  memset(&later, 0xAB, sizeof later);
  ASSERT_EQ(voxelwater_world_step_sized(world.get(), 2, &later.report, sizeof later), VOXELWATER_WORLD_OK);
  EXPECT_EQ(later.report.steps, 2);
  EXPECT_STREQ(later.report.failed_job, "");
  EXPECT_EQ(later.laterField, 0);
  voxelwater_world_step_report report{};
  // A size eight bytes short of this version's report is refused, with the parameter named, and
  // not filled in part.
  EXPECT_EQ(voxelwater_world_step_sized(world.get(), 1, &report, sizeof report - 8),
            VOXELWATER_WORLD_INVALID_ARGUMENT);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("report_size"), std::string::npos);
  // A null options pointer is accepted, and the test passes here by returning.
  voxelwater_world_default_options(nullptr);
}

// The engine is shared by all live worlds, so this test depends on no world being alive when it
// starts and on the order in which its scopes end.
TEST(WorldApiTest, TheFirstWorldFixesTheEngineAndTheLastStopsIt) {
  voxelwater_world_settings two{};
  two.worker_count = 2;
  two.build = VOXELWATER_WORLD_BUILD_BASELINE;
  {
    // The inner scope holds every world on this engine. Leaving it destroys them, and only the
    // last one gone stops the engine.
    World first(1, 1, &two);
    int32_t build = 0, workers = 0;
    ASSERT_EQ(voxelwater_world_engine(first.get(), &build, &workers), VOXELWATER_WORLD_OK);
    EXPECT_EQ(build, VOXELWATER_WORLD_BUILD_BASELINE);
    EXPECT_EQ(workers, 2);
    // Asking for exactly the running settings joins the engine, and so does asking for none, as
    // the next world does.
    World same(1, 1, &two);
    World any(1, 1);
    // The copy keeps the worker count and changes only the build, so the refusal must come from
    // the build.
    voxelwater_world_settings wide = two;
    wide.build = VOXELWATER_WORLD_BUILD_WIDE;
    voxelwater_world* refused = nullptr;
    EXPECT_EQ(voxelwater_world_create(&wide, 1, 1, &refused), VOXELWATER_WORLD_ENGINE_ERROR);
    EXPECT_NE(std::string(voxelwater_world_last_error()).find("runs the baseline build"), std::string::npos);
    // A refused create hands out no handle, so there is nothing for the caller to destroy.
    EXPECT_EQ(refused, nullptr);
  }
  // The three worlds are gone, so the engine is too. This is what allows a different worker count
  // to be chosen below.
  EXPECT_EQ(LiveEngine(), nullptr);
  voxelwater_world_settings three{};
  three.worker_count = 3;
  World next(1, 1, &three);
  int32_t build = 0, workers = 0;
  ASSERT_EQ(voxelwater_world_engine(next.get(), &build, &workers), VOXELWATER_WORLD_OK);
  EXPECT_EQ(workers, 3);

  voxelwater_world_settings missing{};
  // The engine started by next is alive here. The message must name job_library with the path
  // asked for, and the world next stays as it is.
  missing.job_library = "/nonexistent/libvoxelwater.so";
  voxelwater_world* refused = nullptr;
  EXPECT_EQ(voxelwater_world_create(&missing, 1, 1, &refused), VOXELWATER_WORLD_ENGINE_ERROR);
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("job_library /nonexistent/libvoxelwater.so"),
            std::string::npos);
}

// The test saves a good state, makes one step fail, checks what is refused afterwards, then loads
// the saved state and steps again.
TEST(WorldApiTest, AFailedStepIsReportedAndRefusedUntilTheWorldIsLoaded) {
  World world;
  PourAndStep(world.get());
  size_t size = 0;
  // A null buffer asks for the size only. The bytes have to be saved now, because saving is
  // refused once a step has failed.
  ASSERT_EQ(voxelwater_world_save_memory(world.get(), nullptr, 0, &size), VOXELWATER_WORLD_OK);
  std::vector<uint8_t> saved(size);
  ASSERT_EQ(voxelwater_world_save_memory(world.get(), saved.data(), saved.size(), &size), VOXELWATER_WORLD_OK);

  // The collection job's scratch array is refused.
  voxelwater_world_box more = {20, 10, 2, 20, 60, 2};
  // A column of 51 voxels (y 10..60) at x 20 falls in chunk (1, 0), away from the first pour, and
  // gives the coming step new work.
  ASSERT_EQ(voxelwater_world_fill_water(world.get(), &more, VOXELWATER_WORLD_FULL_MASS, nullptr), VOXELWATER_WORLD_OK);
  // The label limits the failure to the temporary allocator, so allocations made through other
  // allocators go ahead and do not use it up.
  LiveEngine()->FailNextAllocation(TempAllocatorLabel);
  voxelwater_world_step_report report{};
  ASSERT_EQ(voxelwater_world_step(world.get(), 10, &report), VOXELWATER_WORLD_STEP_FAILED);
  // The failing step is counted: steps is 1 although ten were asked for and none completed,
  // matching the "step 1 of 10" in the message.
  EXPECT_EQ(report.steps, 1);
  EXPECT_STREQ(report.failed_job, "collect chunks");
  EXPECT_STREQ(report.exception_type, "System.OutOfMemoryException");
  EXPECT_NE(std::string(voxelwater_world_last_error()).find("step 1 of 10 failed in"), std::string::npos);
  int32_t failed = 0;
  ASSERT_EQ(voxelwater_world_has_failed(world.get(), &failed), VOXELWATER_WORLD_OK);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(voxelwater_world_step(world.get(), 1, nullptr), VOXELWATER_WORLD_REFUSED);
  // Saving is refused as well as stepping, so a world stopped halfway through a step cannot be
  // written out and later loaded as a good one.
  EXPECT_EQ(voxelwater_world_save_memory(world.get(), nullptr, 0, &size), VOXELWATER_WORLD_REFUSED);

  ASSERT_EQ(voxelwater_world_load_memory(world.get(), saved.data(), saved.size()), VOXELWATER_WORLD_OK);
  // The report still holds the failure from above. Passing it again shows that a good run
  // overwrites the step count and empties the job name.
  EXPECT_EQ(voxelwater_world_step(world.get(), 3, &report), VOXELWATER_WORLD_OK);
  EXPECT_EQ(report.steps, 3);
  EXPECT_STREQ(report.failed_job, "");
}

TEST(WorldApiTest, ReadsSavesAndLoadsMatchWhatWasWritten) {
  World world;
  PourAndStep(world.get());
  // x 17 lies in chunk 1 at local x 1. The voxel is high above the ground, and no step follows
  // before the reads, so the mass must come back unchanged.
  ASSERT_EQ(voxelwater_world_set_mass(world.get(), 17, 40, 3, 1234), VOXELWATER_WORLD_OK);
  // The region spans columns 30..31 by 14..15 and heights 10..11, which is 4 columns of 2 voxels.
  ASSERT_EQ(voxelwater_world_set_ground_water(world.get(), 30, 14, 31, 15, 10, 11), VOXELWATER_WORLD_OK);

  int32_t column[VOXELWATER_WORLD_COLUMN_VOXELS];
  std::vector<int32_t> chunk(VOXELWATER_WORLD_CHUNK_VOXELS);
  ASSERT_EQ(voxelwater_world_read_column(world.get(), 17, 3, column, std::size(column)), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_read_chunk(world.get(), 1, 0, chunk.data(), chunk.size()), VOXELWATER_WORLD_OK);
  EXPECT_EQ(column[40], 1234);
  // A chunk is laid out with x fastest, then z, then y: 1 + 16 * 3 + 256 * 40 = 10289 is the same
  // voxel that the column read finds at index 40.
  EXPECT_EQ(chunk[1 + 16 * 3 + 256 * 40], 1234);
  int64_t summed = 0, outside = 0, inside = 0;
  // The loops visit all 32 by 16 columns of the two chunks, so the sum is the mass of the whole
  // world read voxel by voxel.
  for (int32_t x = 0; x < 32; ++x)
    for (int32_t z = 0; z < 16; ++z) {
      ASSERT_EQ(voxelwater_world_read_column(world.get(), x, z, column, std::size(column)), VOXELWATER_WORLD_OK);
      for (int32_t y = 0; y < 256; ++y) summed += column[y];
    }
  ASSERT_EQ(voxelwater_world_total_mass(world.get(), &outside, &inside), VOXELWATER_WORLD_OK);
  // The total is split into mass outside and inside the ground water, and the two parts together
  // must leave out nothing and count nothing twice.
  EXPECT_EQ(summed, outside + inside);
  // All eight voxels of the ground water region hold full mass.
  EXPECT_EQ(inside, 4 * 2 * VOXELWATER_WORLD_FULL_MASS);

  // Capacities are given in keys, not integers: room for 4 keys takes 8 integers, each key being x
  // then z.
  int32_t keys[8];
  size_t count = 0;
  ASSERT_EQ(voxelwater_world_active_chunks(world.get(), keys, 4, &count), VOXELWATER_WORLD_OK);
  ASSERT_GE(count, 1u);
  // The first active chunk has x 0, the chunk where the water was poured.
  EXPECT_EQ(keys[0], 0);

  // The process id in the name keeps test programs running at the same time from writing each
  // other's file.
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("world_api_test." + std::to_string(getpid()) + ".world");
  ASSERT_EQ(voxelwater_world_save_file(world.get(), path.c_str()), VOXELWATER_WORLD_OK);
  // The target starts with no chunks, so everything the digest sees after the load came from the
  // file.
  World loaded(0, 0);
  ASSERT_EQ(voxelwater_world_load_file(loaded.get(), path.c_str()), VOXELWATER_WORLD_OK);
  std::filesystem::remove(path);
  EXPECT_EQ(loaded.Digest(), world.Digest());
  // Both worlds step on from the save. Equal digests afterwards show that the file also carries
  // what steers later steps, not just the contents compared above.
  ASSERT_EQ(voxelwater_world_step(world.get(), 4, nullptr), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_step(loaded.get(), 4, nullptr), VOXELWATER_WORLD_OK);
  EXPECT_EQ(loaded.Digest(), world.Digest());

  // A negative chunk coordinate is valid, and chunks can be added and removed freely after a load.
  ASSERT_EQ(voxelwater_world_add_chunk(loaded.get(), -1, 0), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_remove_chunk(loaded.get(), 1, 0), VOXELWATER_WORLD_OK);
  ASSERT_EQ(voxelwater_world_chunks(loaded.get(), keys, 4, &count), VOXELWATER_WORLD_OK);
  ASSERT_EQ(count, 2u);
  // Two keys remain, (-1, 0) and (0, 0). The lower x comes first although that chunk was added
  // last.
  EXPECT_EQ(std::vector<int32_t>(keys, keys + 4), (std::vector<int32_t>{-1, 0, 0, 0}));
}

// Every corpus file goes through the same world, so each input also meets whatever state the
// inputs before it left.
TEST(WorldApiTest, TheWorldFileCorpusLoadsThroughMemoryOrIsRefused) {
  World world(0, 0);
  int32_t inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(VOXELWATER_FUZZ_CORPUS "/world_file")) {
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream file(entry.path(), std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them the line would
    // declare a function instead of reading the file.
    std::vector<uint8_t> input((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The check returns a description of what went wrong, or nothing. A refused input is not a
    // fault in itself.
    std::optional<std::string> fault = reliability::CheckWorldBytesThroughCApi(world.get(), input);
    // The optional is dereferenced only when the expectation fails, which is when it holds a
    // value.
    EXPECT_FALSE(fault.has_value()) << *fault;
    ++inputs;
  }
  // An empty corpus folder would otherwise pass without loading anything.
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace voxelwater::capi
