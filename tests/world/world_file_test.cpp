// Saving and loading: a reloaded world steps on exactly like the original, files
// stay sparse, saves replace files atomically, and every kind of damage is refused
// by name without touching the running world.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <functional>
#include <iterator>

#include "tests/world/world_fixture.h"

namespace voxelwater::testing {
namespace {

using Bytes = std::vector<uint8_t>;

/// The header's size and where the payload's checksum lies in it.
constexpr size_t HeaderBytes = 24;
// The cases below patch fixed places in the header: the magic begins at byte 0, the version at
// byte 8, the checksum takes bytes 12 to 15 and the payload's size bytes 16 to 23. The checksum
// covers the payload alone, so a patched header byte needs no mending.
constexpr size_t ChecksumOffset = 12;

// Gives each test a folder of its own, so a test can count the folder's entries and know that
// everything in it came from its own saves and set-up.
class WorldFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The process id keeps runs in parallel apart, and the test's name keeps apart the tests of
    // one process.
    directory_ =
        std::filesystem::temp_directory_path() / ("world_file_test_" + std::to_string(getpid()) + "_" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory_);
  }
  void TearDown() override {
    // Removes symbolic links themselves and not what they point to, so the tests may leave links
    // to devices, loops and dangling links behind.
    std::filesystem::remove_all(directory_);
    EngineTest::TearDown();
  }

  std::filesystem::path PathOf(const char* _name) const { return directory_ / _name; }

  // A file that cannot be opened gives an empty vector, not an error; callers that index the
  // result with at() then fail by exception.
  static Bytes ReadBytes(const std::filesystem::path& _path) {
    std::ifstream file(_path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  }
  /// The file's first _count bytes.
  static Bytes ReadBytes(const std::filesystem::path& _path, size_t _count) {
    // The vector starts as zeros, so a file shorter than _count leaves zeros at the end. Reading
    // just a prefix matters for the sparse file of 2^40 bytes, which would not fit in memory.
    Bytes bytes(_count);
    std::ifstream(_path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(_count));
    return bytes;
  }
  // Replaces what the file held. The stream is a temporary that closes at the end of the
  // statement, so the bytes are in the file before a test loads it.
  static void WriteBytes(const std::filesystem::path& _path, const Bytes& _bytes) {
    std::ofstream(_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
  }

  std::filesystem::path directory_;
};

/// The corner basin with some of everything a step reads: ground water, closed
/// faces, steps already taken, changes recorded but not yet collected.
void BuildRichWorld(World& _world) {
  // The order matters: the steps collect the changes recorded before them, so the water is poured
  // last to leave changes pending in the save. A failed ASSERT leaves only this helper, and the
  // calling test goes on with a world that lacks the pour.
  BuildCornerBasin(_world);
  _world.SetGroundWater(-8, -8, 0, 2);
  _world.RecordChange({-8, 2, -8});
  _world.FillSectionState({-1, 0}, 0, BlockedUp);
  ASSERT_TRUE(StepMany(_world, 20).Succeeded());
  PourWater(_world, {-5, 30, 9}, {-4, 31, 10}, FullMass);
}

// Makes a damaged payload pass the checksum, so that a test reaches the checks behind it. Call it
// after the last change to the payload; the file must hold at least the whole header.
void Recompute(Bytes& _file) {
  auto checksum = static_cast<uint32_t>(crc32_z(0, _file.data() + HeaderBytes, _file.size() - HeaderBytes));
  memcpy(_file.data() + ChecksumOffset, &checksum, sizeof(checksum));
}

TEST_F(WorldFileTest, ReloadedWorldStepsOnToTheSameDigests) {
  World original(Engine());
  BuildRichWorld(original);
  original.Save(PathOf("rich.world"));
  World loaded = World::Load(Engine(), PathOf("rich.world"));

  EXPECT_EQ(loaded.Digest(), original.Digest());
  // Compared apart from the digest, so that a failure says which part of the state was lost.
  EXPECT_EQ(loaded.PendingChangeCount(), original.PendingChangeCount());
  EXPECT_EQ(loaded.TotalMass().outsideGroundWater, original.TotalMass().outsideGroundWater);
  // Both worlds step in lockstep and are compared after each step, so a failure names the first
  // step at which they part and not just a different end.
  for (int32_t step = 0; step < 60; ++step) {
    ASSERT_TRUE(original.Step().Succeeded());
    ASSERT_TRUE(loaded.Step().Succeeded());
    ASSERT_EQ(loaded.Digest(), original.Digest()) << "step " << step;
  }
}

// A saved world holds no flows maps and no buffer room; the load gives them what
// the first step would reserve, so that the step does not allocate it on its time.
TEST_F(WorldFileTest, ALoadedWorldsFirstStepFindsItsBuffersAndMapsSized) {
  World original(Engine());
  BuildCornerBasin(original);
  // Six steps carry the water over the borders, so that all four chunks hold active voxels when
  // the world is saved; the expectations above zero further down rest on this.
  ASSERT_TRUE(StepMany(original, 6).Succeeded());
  World loaded = World::LoadFromMemory(Engine(), original.SaveToMemory(), "the corner basin");
  struct Room {
    int32_t flows, incoming, wakes;
  };
  auto roomOf = [&](ChunkKey _key) {
    const WaterDataHandle& chunk = loaded.Handle(_key);
    return Room{chunk.flows.header->entryCapacity, chunk.incomingFlows.capacity, chunk.pendingWakes.capacity};
  };
  std::vector<Room> before;
  // Measured before the first step, since a step that found too little room would grow it and hide
  // what the load had reserved.
  for (ChunkKey key : loaded.ChunkKeys()) before.push_back(roomOf(key));
  ASSERT_TRUE(loaded.Step().Succeeded());
  ASSERT_TRUE(original.Step().Succeeded());
  EXPECT_EQ(loaded.Digest(), original.Digest());
  std::vector<ChunkKey> keys = loaded.ChunkKeys();
  // Pairs the rooms by index, which relies on ChunkKeys giving the same order before and after the
  // step. Equal capacities on both sides show that the step did not have to resize.
  for (size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "chunk (" << keys[i].x << ", " << keys[i].z << ")");
    EXPECT_GT(before[i].flows, 0) << "every chunk of the basin holds active voxels";
    EXPECT_GT(before[i].incoming, 0) << "water crosses every border between the four chunks";
    EXPECT_GT(before[i].wakes, 0);
    EXPECT_EQ(roomOf(keys[i]).flows, before[i].flows);
    EXPECT_EQ(roomOf(keys[i]).incoming, before[i].incoming);
    EXPECT_EQ(roomOf(keys[i]).wakes, before[i].wakes);
  }
}

TEST_F(WorldFileTest, SectionsOfOneValueAreSavedAsThatValue) {
  World world(Engine());
  world.AddChunk({0, 0});
  world.SetMass({1, 1, 1}, 500);
  // Writing zero over the only mass leaves a section whose memory exists but whose values are all
  // alike, the case that must not be saved value by value.
  world.SetMass({1, 1, 1}, 0);  // the section stays allocated, all zero
  world.SetMass({2, 100, 2}, 500);
  world.Save(PathOf("sparse.world"));
  // A uniform mass section takes 5 bytes, a kind and one value, while a full one takes 1 + 4 *
  // 1024 = 4097. One full section gives a file of about 5400 bytes; a second would add 4092 and
  // pass the limit.
  EXPECT_LT(std::filesystem::file_size(PathOf("sparse.world")), 6000u)
      << "one section of values, the rest as one value";
  World loaded = World::Load(Engine(), PathOf("sparse.world"));
  // The section that was allocated but all zero comes back without memory, while y 100 lies in
  // section 100 / 4 = 25, which keeps its own. The digests still agree, so they do not depend on
  // how a section is stored.
  EXPECT_EQ(loaded.Handle({0, 0}).massSections[0], nullptr);
  EXPECT_NE(loaded.Handle({0, 0}).massSections[25], nullptr);
  EXPECT_EQ(loaded.Mass({2, 100, 2}), 500);
  EXPECT_EQ(loaded.Digest(), world.Digest());
}

TEST_F(WorldFileTest, SaveReplacesTheFileAndLeavesNothingBesideIt) {
  World small(Engine());
  small.AddChunk({0, 0});
  small.Save(PathOf("a.world"));
  World larger(Engine());
  BuildCornerBasin(larger);
  // The second world differs from the first, so the load below shows that the new content took the
  // old one's place.
  larger.Save(PathOf("a.world"));
  EXPECT_EQ(World::Load(Engine(), PathOf("a.world")).Digest(), larger.Digest());
  // Exactly one entry: a temporary file left over from either save would make it more.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 1);
}

TEST_F(WorldFileTest, SaveFollowsASymbolicLinkAndReplacesItsTargetInTheTargetsFolder) {
  World world(Engine());
  BuildCornerBasin(world);
  std::filesystem::create_directory(PathOf("elsewhere"));
  // The target is relative to the folder that holds the link, not to the working directory, so a
  // save that resolved it otherwise would put the file in the wrong place.
  std::filesystem::create_symlink("elsewhere/kept.world", PathOf("link.world"));  // dangling until the save
  std::filesystem::create_symlink("link.world", PathOf("chain.world"));
  world.Save(PathOf("chain.world"));
  world.Save(PathOf("chain.world"));  // the second save replaces a file that exists
  // Renaming a new file onto the path as given would turn the link into a plain file; both links
  // of the chain must survive both saves.
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("link.world")));
  EXPECT_TRUE(std::filesystem::is_symlink(PathOf("chain.world")));
  EXPECT_EQ(World::Load(Engine(), PathOf("elsewhere/kept.world")).Digest(), world.Digest());
  auto entries = [](const std::filesystem::path& _folder) {
    return std::distance(std::filesystem::directory_iterator(_folder), std::filesystem::directory_iterator());
  };
  EXPECT_EQ(entries(PathOf("elsewhere")), 1);
  // The folder "elsewhere" and the two links. A temporary file left beside a link, and not beside
  // the target, would show up here.
  EXPECT_EQ(entries(directory_), 3);
}

TEST_F(WorldFileTest, SaveRefusesFoldersPipesAndLinkLoopsAndLeavesThemAsTheyWere) {
  std::filesystem::create_directory(PathOf("folder"));
  // Opening a pipe for writing waits until someone reads from it, and nobody does here, so a save
  // that opened it first would hang the test.
  ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("pipe", PathOf("to-pipe"));
  std::filesystem::create_symlink("loop-b", PathOf("loop-a"));
  std::filesystem::create_symlink("loop-a", PathOf("loop-b"));
  struct Case {
    const char* name;
    const char* mentions;
    std::filesystem::file_type staysA;
  };
  const Case cases[] = {
      {"folder", "a folder", std::filesystem::file_type::directory},
      {"pipe", "a named pipe", std::filesystem::file_type::fifo},
      {"to-pipe", "a named pipe", std::filesystem::file_type::symlink},
      {"loop-a", "loop", std::filesystem::file_type::symlink},
  };
  World world(Engine());
  world.AddChunk({0, 0});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErrorMentioning<world::WorldFileError>([&] { world.Save(PathOf(c.name)); },
                                                 {PathOf(c.name).string(), c.mentions});
    // Looks at the entry itself without following it, so "to-pipe" must still be a link. With
    // status() it would count as a pipe, and the loop could not be resolved at all.
    EXPECT_EQ(std::filesystem::symlink_status(PathOf(c.name)).type(), c.staysA);
  }
  EXPECT_EQ(std::filesystem::status(PathOf("pipe")).type(), std::filesystem::file_type::fifo);
  // The folder, the pipe, the link to it and the two links of the loop: a refused save adds
  // nothing.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory_), std::filesystem::directory_iterator()), 5);
}

// Each of these would block for ever, never end, or take more memory than the
// machine has, were it read before its kind, header and size were looked at.
TEST_F(WorldFileTest, LoadRefusesWhatIsNoWorldFileBeforeReadingItsPayload) {
  ASSERT_EQ(mkfifo(PathOf("pipe").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", PathOf("zeros"));
  std::filesystem::create_directory(PathOf("folder"));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = PathOf("socket").string();
  // A socket's path must fit the address's small fixed array, with room for the closing zero that
  // the zeroed struct supplies. A long temporary directory fails here and does not overrun the
  // array.
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  std::copy(socketPath.begin(), socketPath.end(), address.sun_path);
  int listening = socket(AF_UNIX, SOCK_STREAM, 0);
  // Binding is what creates the socket's entry in the folder; nothing ever connects to it.
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Sparse, far larger than any machine's memory: one with no header, one with a
  // header that states a payload of its whole size.
  const uint64_t huge = uint64_t{1} << 40;
  {
    std::ofstream(PathOf("sparse.world"));
    // Grows the file without writing data, so the 2^40 bytes take next to no disk space. They read
    // as zeros, which is why this file fails at the magic.
    std::filesystem::resize_file(PathOf("sparse.world"), huge);
    World world(Engine());
    world.Save(PathOf("headed.world"));
    std::filesystem::resize_file(PathOf("headed.world"), huge);
    Bytes header = ReadBytes(PathOf("headed.world"), HeaderBytes);
    uint64_t payload = huge - HeaderBytes;
    // The stated payload now matches the file's real size, so the size check passes and only the
    // comparison with the machine's memory is left to refuse it.
    memcpy(header.data() + 16, &payload, sizeof(payload));
    // Opened for reading and writing, the stream keeps the file's length; an output stream alone
    // would cut it to nothing first.
    std::fstream(PathOf("headed.world"), std::ios::in | std::ios::out | std::ios::binary)
        .write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  }
  struct Case {
    const char* name;
    const char* mentions;
  };
  const Case cases[] = {
      {"pipe", "a FIFO"},
      {"zeros", "a character device"},
      {"folder", "a folder"},
      {"socket", "a socket"},
      {"missing", "No such file"},
      {"sparse.world", "not a voxelwater world"},
      {"headed.world", "more than this machine's memory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectErrorMentioning<world::WorldFileError>([&] { World::Load(Engine(), PathOf(c.name)); },
                                                 {PathOf(c.name).string(), c.mentions});
  }
  close(listening);
}

TEST_F(WorldFileTest, SaveIntoAMissingDirectoryFailsByName) {
  World world(Engine());
  std::filesystem::path target = PathOf("missing") / "b.world";
  ExpectErrorMentioning<world::WorldFileError>([&] { world.Save(target); }, {target.string()});
}

TEST_F(WorldFileTest, MemoryHoldsTheSameBytesAsTheFileAndLoadsBackLikeIt) {
  World source(Engine());
  BuildRichWorld(source);
  source.Save(PathOf("rich.world"));
  const Bytes bytes = source.SaveToMemory();
  EXPECT_EQ(bytes, ReadBytes(PathOf("rich.world")));

  World loaded = World::LoadFromMemory(Engine(), bytes, "the buffer");
  EXPECT_EQ(loaded.Digest(), source.Digest());
  Bytes damaged = bytes;
  // One missing byte is enough, as the header still states the full payload. The name given for
  // the buffer stands in the message where a file's path would.
  damaged.resize(damaged.size() - 1);
  const uint64_t digest = loaded.Digest();
  ExpectErrorMentioning<world::WorldFileError>([&] { loaded.ReloadFromMemory(damaged, "the buffer"); },
                                               {"cannot load world from the buffer", "truncated"});
  EXPECT_EQ(loaded.Digest(), digest);
  // Stepping after the refused reload shows more than the equal digest does: the world it left
  // behind still goes on like its source.
  ASSERT_TRUE(StepMany(source, 3).Succeeded());
  ASSERT_TRUE(StepMany(loaded, 3).Succeeded());
  EXPECT_EQ(loaded.Digest(), source.Digest());
}

TEST_F(WorldFileTest, DamagedFilesAreRefusedByNameAndNothingOfTheWorldChanges) {
  struct Case {
    const char* damage;
    std::function<void(Bytes&)> apply;
    const char* mentions;
  };
  // The cases without mended checksums are caught by the header, size or checksum tests. The last
  // two mend the checksum so that the reader of the payload itself must notice the damage.
  const Case cases[] = {
      {"truncated", [](Bytes& _f) { _f.resize(_f.size() - std::min<size_t>(5, _f.size())); }, "truncated"},
      {"cut inside the header", [](Bytes& _f) { _f.resize(HeaderBytes - 1); }, "not a voxelwater world"},
      {"empty", [](Bytes& _f) { _f.clear(); }, "not a voxelwater world"},
      {"flipped payload byte", [](Bytes& _f) { _f[_f.size() / 2] ^= 0x10; }, "checksum"},
      {"flipped checksum", [](Bytes& _f) { _f[ChecksumOffset] ^= 0x01; }, "checksum"},
      {"bytes appended", [](Bytes& _f) { _f.push_back(0); }, "damaged"},
      {"a later version", [](Bytes& _f) { _f[8] = 3; }, "format version 3; this build reads versions 1 to 2"},
      {"version 0", [](Bytes& _f) { _f[8] = 0; }, "format version 0"},
      {"wrong magic", [](Bytes& _f) { _f[0] = 'P'; }, "not a voxelwater world"},
      {"unknown section kind, checksum mended",
       [](Bytes& _f) {
         _f[HeaderBytes + 4 + 8] = 7;  // the first mass section of the first chunk
         Recompute(_f);
       },
       "unknown kind 7"},
      {"payload ends early, checksum mended",
       [](Bytes& _f) {
         _f.resize(_f.size() - 3);
         // The stated size and the checksum both agree with the shortened file, so neither gives
         // it away. The reader runs out inside the last field, which lacks 3 of its bytes.
         uint64_t payload = _f.size() - HeaderBytes;
         memcpy(_f.data() + 16, &payload, sizeof(payload));
         Recompute(_f);
       },
       "ends 3 bytes early"},
  };
  World source(Engine());
  BuildCornerBasin(source);
  source.Save(PathOf("good.world"));
  const Bytes good = ReadBytes(PathOf("good.world"));

  // A different world from the saved one, so even a reload that wrongly went through, or got
  // halfway, would change the digest.
  World running(Engine());
  BuildSpringPit(running);
  ASSERT_TRUE(StepMany(running, 5).Succeeded());
  const uint64_t digest = running.Digest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    Bytes damaged = good;
    c.apply(damaged);
    WriteBytes(PathOf("bad.world"), damaged);
    ExpectErrorMentioning<world::WorldFileError>([&] { running.Reload(PathOf("bad.world")); },
                                                 {PathOf("bad.world").string(), c.mentions});
    EXPECT_EQ(running.Digest(), digest);
  }
  ExpectErrorMentioning<world::WorldFileError>([&] { running.Reload(PathOf("absent.world")); },
                                               {PathOf("absent.world").string(), "No such file"});
  ExpectErrorMentioning<world::WorldFileError>([&] { running.Reload(directory_); },
                                               {directory_.string(), "it is a folder"});
  // A refused reload must not mark the world as failed either: it can still step.
  EXPECT_TRUE(running.Step().Succeeded());
}

/// Where the values of a saved world of one chunk lie when every section is of one
/// value but the last mass section, which holds 1024 values.
namespace one_chunk {
constexpr size_t Key = HeaderBytes + 4;
constexpr size_t MassSections = Key + 8;
// Each uniform mass section before this one takes 5 bytes, and the 1 skips its kind. Section 2 has
// its value at 36 + 5 * 2 + 1 = 47.
constexpr size_t UniformMass(int32_t _section) { return MassSections + 5 * _section + 1; }
// Offsets run over x first, then z, then y within the section, 4 bytes each: voxel (1, 253, 2)
// lies one layer above y 252, so its offset is 1 * 256 + 2 * 16 + 1 = 289.
constexpr size_t LastSectionMass(int32_t _offset) { return UniformMass(63) + 4 * _offset; }
constexpr size_t StateSections = UniformMass(63) + 4 * VoxelsPerSection;
constexpr size_t UniformState(int32_t _section) { return StateSections + 2 * _section + 1; }
// Three bytes a column, in the order flag, top, bottom, with x running fastest. Column (3, 7) is
// number 7 * 16 + 3 = 115.
constexpr size_t Column(int32_t _x, int32_t _z) { return StateSections + 2 * SectionsPerChunk + 3 * (_z * 16 + _x); }
}  // namespace one_chunk

// The type of _value sets how many bytes are overwritten, so a one-byte field needs an explicit
// uint8_t; a plain int would spill into the three bytes after it.
template <class Value>
void Patch(Bytes& _file, size_t _at, Value _value) {
  memcpy(_file.data() + _at, &_value, sizeof(_value));
  Recompute(_file);
}

// A file written before the run state joined the format, kept as it was: it must
// load, and step on, exactly as the world that saved it did.
TEST_F(WorldFileTest, AFileOfVersion1KeepsLoadingToTheSameDigests) {
  const std::filesystem::path frozen = std::filesystem::path(VOXELWATER_WORLD_GOLDEN) / "version-1.world";
  // Guards against someone saving the frozen file anew in the current format, which would leave
  // the old reader untested.
  ASSERT_EQ(ReadBytes(frozen).at(8), 1) << "the frozen file is of version 1";
  World loaded = World::Load(Engine(), frozen);
  EXPECT_EQ(loaded.Digest(), 0xc2eba8edd21db9bcu);
  EXPECT_TRUE(loaded.RunState().empty());
  ASSERT_TRUE(StepMany(loaded, 10).Succeeded());
  // The digest after ten steps is pinned too, since a load could restore the visible state and
  // still step differently.
  EXPECT_EQ(loaded.Digest(), 0x6993124d8e52f8d2u);
}

TEST_F(WorldFileTest, TheRunStateTravelsWithTheWorldUnread) {
  World world(Engine());
  BuildCornerBasin(world);
  const std::vector<uint8_t> state{0, 1, 2, 255, 0, 7};
  world.SetRunState(state);
  world.Save(PathOf("run.world"));
  Bytes file = ReadBytes(PathOf("run.world"));
  EXPECT_EQ(file.at(8), 2) << "the run state is new in version 2";
  World loaded = World::Load(Engine(), PathOf("run.world"));
  EXPECT_EQ(loaded.RunState(), state);
  EXPECT_EQ(loaded.Digest(), world.Digest()) << "the digest covers the world alone";
  loaded.Reload(PathOf("run.world"));
  EXPECT_EQ(loaded.RunState(), state);

  // Its length, the payload's last 8 + 6 bytes, promising more than follows.
  Patch(file, file.size() - state.size() - 8, uint64_t{1} << 40);
  WriteBytes(PathOf("run.world"), file);
  ExpectErrorMentioning<world::WorldFileError>([&] { loaded.Reload(PathOf("run.world")); },
                                               {"run state of 1099511627776 bytes runs past its end"});
  EXPECT_EQ(loaded.RunState(), state);
}

// A file can be whole, its checksum right, and still hold what no world does: a
// world that loaded it would report masses and balances that mean nothing.
TEST_F(WorldFileTest, ImpossibleContentIsRefusedNamingTheChunkAndTheVoxel) {
  using namespace one_chunk;
  struct Case {
    const char* content;
    std::function<void(Bytes&)> apply;
    std::vector<std::string> mentions;
  };
  // Each patch aims at one voxel or column that the message must name. Mass section 2 starts at y
  // 2 * 4 = 8 and state section 5 at y 20, and a uniform section is reported by its first voxel.
  // Byte 0x41 is one valid bit plus 0x40; the triple {1, 3, 9} is a band with top 3 and bottom 9.
  const Case cases[] = {
      {"a negative mass for a whole section", [](Bytes& _f) { Patch(_f, UniformMass(2), INT32_MIN); },
       {"voxel (0, 8, 0) of chunk (3, -2)", "-2147483648", "negative"}},
      {"one negative mass among many", [](Bytes& _f) { Patch(_f, LastSectionMass(289), -1); },
       {"voxel (1, 253, 2) of chunk (3, -2)", "mass -1"}},
      {"a state bit that closes no face", [](Bytes& _f) { Patch(_f, UniformState(5), uint8_t{0x41}); },
       {"voxel (0, 20, 0) of chunk (3, -2)", "state 0x41", "0x40 close no face"}},
      {"a band whose bottom lies above its top",
       [](Bytes& _f) { Patch(_f, Column(3, 7), std::array<uint8_t, 3>{1, 3, 9}); },
       {"column (3, 7) of chunk (3, -2)", "y 9..3", "bottom lies above its top"}},
      {"a ground-water flag other than 0 and 1",
       [](Bytes& _f) { Patch(_f, Column(15, 15), std::array<uint8_t, 3>{2, 5, 1}); },
       {"column (15, 15) of chunk (3, -2)", "flag 2"}},
      {"a band in a column without ground water",
       [](Bytes& _f) { Patch(_f, Column(0, 1), std::array<uint8_t, 3>{0, 5, 1}); },
       {"column (0, 1) of chunk (3, -2)", "no ground water"}},
      {"a chunk whose neighbours' coordinates overflow",
       [](Bytes& _f) { Patch(_f, Key, ChunkKey{INT32_MAX, INT32_MAX}); },
       {"chunk (2147483647, 2147483647) lies outside the world", "-134217728 to 134217727"}},
  };
  World source(Engine());
  source.AddChunk({3, -2});
  // Chunk (3, -2) starts at x 48 and z -32, so the position is 1 and 2 voxels in. This mass also
  // makes the last section the one stored value by value, as the offsets above require.
  source.SetMass({49, 253, -30}, 100);  // voxel (1, 253, 2), in the last section
  source.Save(PathOf("good.world"));
  const Bytes good = ReadBytes(PathOf("good.world"));
  // After the columns: no active words; the active set, changed chunks, changed
  // voxels and run state empty.
  ASSERT_EQ(good.size(), Column(0, 16) + 2 + 3 * 4 + 8) << "the layout the cases patch";

  World running(Engine());
  BuildCornerBasin(running);
  const uint64_t digest = running.Digest();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Bytes impossible = good;
    c.apply(impossible);
    WriteBytes(PathOf("bad.world"), impossible);
    // Written out because ExpectErrorMentioning takes an initializer list, and the mentions here
    // are a vector.
    try {
      running.Reload(PathOf("bad.world"));
      ADD_FAILURE() << "loaded";
    } catch (const world::WorldFileError& _error) {
      std::string message = _error.what();
      for (const std::string& mention : c.mentions)
        EXPECT_NE(message.find(mention), std::string::npos) << "\"" << mention << "\" missing from: " << message;
    }
    EXPECT_EQ(running.Digest(), digest);
  }
}

TEST_F(WorldFileTest, TheLargestPositiveMassesStayLoadable) {
  World source(Engine());
  source.AddChunk({0, 0});
  source.SetMass({1, 253, 2}, 100);
  source.Save(PathOf("huge.world"));
  Bytes huge = ReadBytes(PathOf("huge.world"));
  // The bound is on the sign only. A uniform value stands for the whole section, y 8 to 11, so
  // voxel (5, 9, 5) reads it below.
  Patch(huge, one_chunk::UniformMass(2), INT32_MAX);
  Patch(huge, one_chunk::LastSectionMass(289), INT32_MAX - 1);
  WriteBytes(PathOf("huge.world"), huge);
  World loaded = World::Load(Engine(), PathOf("huge.world"));
  EXPECT_EQ(loaded.Mass({5, 9, 5}), INT32_MAX);
  EXPECT_EQ(loaded.Mass({1, 253, 2}), INT32_MAX - 1);
}

// What no file may hold, no world saves: a mass can wrap past 32 bits in a world
// loaded with masses near the limit, and a state is any byte.
TEST_F(WorldFileTest, AWorldHoldingWhatNoFileMayIsNotSaved) {
  World world(Engine());
  world.AddChunk({0, 0});
  // SetMass itself accepts a negative mass; it is the save that checks, and it throws a WorldError
  // naming the voxel.
  world.SetMass({4, 30, 6}, -7);
  ExpectErrorMentioning<world::WorldError>([&] { world.Save(PathOf("negative.world")); },
                                           {"voxel (4, 30, 6) of chunk (0, 0)", "mass -7"});
  // The mass is made valid again so that the state alone is left to refuse.
  world.SetMass({4, 30, 6}, 7);
  world.SetState({4, 30, 6}, 0x80);
  ExpectErrorMentioning<world::WorldError>([&] { world.SaveToMemory(); }, {"state 0x80"});
  EXPECT_FALSE(std::filesystem::exists(PathOf("negative.world")));
}

TEST_F(WorldFileTest, AChunkWhoseVoxelsHaveNo32BitPositionCannotBeAdded) {
  World world(Engine());
  for (ChunkKey key : {ChunkKey{INT32_MAX, 0}, ChunkKey{0, INT32_MIN}, ChunkKey{1 << 27, 0}})
    ExpectErrorMentioning<std::out_of_range>([&] { world.AddChunk(key); }, {"lies outside the world"});
  // The outermost chunk in both directions is allowed: its last x is 134217727 * 16 + 15 =
  // 2147483647 and its first z is -134217728 * 16 = -2147483648, exactly the limits of 32 bits.
  world.AddChunk({(1 << 27) - 1, -(1 << 27)});
  EXPECT_EQ(world.Mass({INT32_MAX, 255, INT32_MIN}), 0);
}

}  // namespace
}  // namespace voxelwater::testing
