// Saving and loading a world.
//
// The file: a 24-byte header (magic "VXWORLD\0", format version, CRC-32 of the
// payload, payload length), then the payload, all little-endian:
//   chunk count; per chunk in ascending key order: key x, z; 64 mass sections and
//     64 state sections, each a kind byte (0: one value for the whole section,
//     1: 1024 values) and its values; 256 ground-water columns of 3 bytes; the
//     count of non-zero active words and each as (word index, word);
//   the active chunk set, ascending; the changed chunks, ascending; the changed
//   voxels as (key, local x, y, z), sorted;
//   from version 2 on, the run state: its length (64-bit) and its bytes, which
//   belong to the world's owner. Version 1 files end before it; they still load,
//   with an empty run state.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "engine/native_collections.h"
#include "world/byte_stream.h"
#include "world/chunk_contents.h"
#include "world/chunk_memory.h"
#include "world/input_file.h"
#include "world/key_order.h"
#include "world/save_target.h"
#include "world/world.h"
#include "world/world_file_format.h"

namespace voxelwater::world {
namespace {

constexpr FileKind WorldFile = {{'V', 'X', 'W', 'O', 'R', 'L', 'D', '\0'}, 2, "a voxelwater world"};
/// The first version that carries the run state.
constexpr uint32_t RunStateVersion = 2;

struct FileHeader {
  char magic[8];
  uint32_t version;
  uint32_t checksum;  ///< CRC-32 of the payload
  uint64_t payloadBytes;
};
// The header is copied to and from the file as raw bytes, so its layout is part of the format. The
// fields add up to 8 + 4 + 4 + 8 = 24, which leaves no room for padding.
static_assert(sizeof(FileHeader) == 24);

enum class SectionKind : uint8_t { Uniform = 0, Values = 1 };

std::string Describe(ChunkKey _key) { return "(" + std::to_string(_key.x) + ", " + std::to_string(_key.z) + ")"; }

uint32_t Checksum(std::span<const uint8_t> _bytes) {
  // The inner call with a null buffer returns zlib's starting value for a CRC. The size_t variant
  // crc32_z takes the whole length at once, where crc32 takes a 32-bit one.
  return static_cast<uint32_t>(crc32_z(crc32_z(0, nullptr, 0), _bytes.data(), _bytes.size()));
}

template <class Value>
void PutLayer(ByteWriter& _writer, const SectionedLayer<Value>& _layer) {
  for (int32_t s = 0; s < SectionsPerChunk; ++s) {
    const Value* values = _layer.Section(s);
    // A section with its own storage is still written as one value when its voxels all agree, so
    // the file does not depend on how memory holds it. For masses that is 1 + 4 = 5 bytes instead
    // of 1 + 1024 * 4 = 4097.
    if (values == nullptr || IsUniform(values)) {
      _writer.Put(SectionKind::Uniform);
      _writer.Put(values == nullptr ? _layer.Default(s) : values[0]);
    } else {
      _writer.Put(SectionKind::Values);
      _writer.PutBytes(values, VoxelsPerSection * sizeof(Value));
    }
  }
}

template <class Value>
void TakeLayer(ByteReader& _reader, SectionedLayer<Value> _layer, ChunkKey _key) {
  // One buffer on the stack serves all sections in turn; only sections of kind Values fill it.
  Value values[VoxelsPerSection];
  for (int32_t s = 0; s < SectionsPerChunk; ++s) {
    auto kind = _reader.Take<SectionKind>();
    if (kind == SectionKind::Uniform) {
      _layer.Fill(s, _reader.Take<Value>());
    } else if (kind == SectionKind::Values) {
      _reader.TakeBytes(values, sizeof(values));
      _layer.Assign(s, values);
    } else {
      // The kind comes straight from the file and may be any byte, so a value such as 2 ends here
      // instead of being read as voxel data of a guessed length.
      throw FormatFault("section " + std::to_string(s) + " of chunk " + Describe(_key) + " has unknown kind " +
                        std::to_string(static_cast<int32_t>(kind)));
    }
  }
}

void PutActiveWords(ByteWriter& _writer, const uint64_t* _words) {
  // The count precedes the words in the file, so a first pass counts and a second writes. With
  // only words 0 and 5 non-zero this puts 2, then (0, word) and (5, word).
  uint16_t used = 0;
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) used = static_cast<uint16_t>(used + (_words[w] != 0));
  _writer.Put(used);
  for (int32_t w = 0; w < ActiveWordsPerChunk; ++w) {
    if (_words[w] == 0) continue;
    _writer.Put(static_cast<uint16_t>(w));
    _writer.Put(_words[w]);
  }
}

void TakeActiveWords(ByteReader& _reader, uint64_t* _words, ChunkKey _key) {
  auto used = _reader.Take<uint16_t>();
  for (uint16_t i = 0; i < used; ++i) {
    auto w = _reader.Take<uint16_t>();
    // The index is checked before it is used, since a larger one would write past the chunk's
    // active words. Words the file doesn't list are left as they are.
    if (w >= ActiveWordsPerChunk)
      throw FormatFault("chunk " + Describe(_key) + " names active word " + std::to_string(w) + ", beyond the last, " +
                        std::to_string(ActiveWordsPerChunk - 1));
    _words[w] = _reader.Take<uint64_t>();
  }
}

void PutKeys(ByteWriter& _writer, const std::vector<ChunkKey>& _keys) {
  _writer.Put(static_cast<uint32_t>(_keys.size()));
  for (ChunkKey key : _keys) _writer.Put(key);
}

// Tests both ends of each axis because TakeChangedVoxels passes positions as they stand in the
// file.
bool IsLocalPosition(VoxelPosition _position) {
  return 0 <= _position.x && _position.x < ChunkSize && 0 <= _position.y && _position.y < ChunkHeight &&
         0 <= _position.z && _position.z < ChunkSize;
}

void TakeChunks(ByteReader& _reader, World& _world) {
  std::optional<ChunkKey> previous;
  for (auto count = _reader.Take<uint32_t>(); count > 0; --count) {
    auto key = _reader.Take<ChunkKey>();
    // A strict comparison catches duplicates as well as wrong order, since a key is not less than
    // itself. The first chunk has no predecessor and skips the test.
    if (previous && !KeyLess(*previous, key))
      throw FormatFault("chunk " + Describe(key) + " is out of order or listed twice");
    previous = key;
    // The range is tested before AddChunk, so a key outside the world is reported as a fault of
    // the file.
    if (std::optional<std::string> outside = ChunkOutsideWorld(key)) throw FormatFault(*outside);
    _world.AddChunk(key);
    TakeChunkContents(_reader, key, _world.Handle(key));
    // The checksum only says the file is as written, not that a world wrote it.
    if (std::optional<std::string> fault = ImpossibleContent(key, _world.Handle(key))) throw FormatFault(*fault);
  }
}

// _list opens the error message, so callers pass a phrase that reads well before "names chunk".
void RequireChunk(const World& _world, ChunkKey _key, const char* _list) {
  if (!_world.HasChunk(_key))
    throw FormatFault(std::string(_list) + " names chunk " + Describe(_key) + ", which the file does not hold");
}

void TakeKeySet(ByteReader& _reader, const World& _world, EngineHashMapField& _set, const char* _list) {
  // The count is read once, when the loop starts; each round then takes one key. An empty set is a
  // lone 0.
  for (auto count = _reader.Take<uint32_t>(); count > 0; --count) {
    auto key = _reader.Take<ChunkKey>();
    RequireChunk(_world, key, _list);
    ChunkKeySet(_set.header).TryAdd(key, 0, _set.allocator);
  }
}

void PutChangedVoxels(ByteWriter& _writer, const std::vector<ChangedVoxel>& _changes) {
  _writer.Put(static_cast<uint32_t>(_changes.size()));
  for (const auto& [key, position] : _changes) {
    _writer.Put(key);
    _writer.Put(position);
  }
}

void TakeChangedVoxels(ByteReader& _reader, const World& _world, EngineHashMapField& _changedVoxels) {
  for (auto count = _reader.Take<uint32_t>(); count > 0; --count) {
    auto key = _reader.Take<ChunkKey>();
    auto position = _reader.Take<VoxelPosition>();
    // The chunk is looked up before the position is tested, so a record wrong in both ways is
    // reported for its chunk. Both tests precede Add, which keeps such a record out of the map.
    RequireChunk(_world, key, "a changed voxel");
    if (!IsLocalPosition(position))
      throw FormatFault("a changed voxel of chunk " + Describe(key) + " lies outside the chunk");
    ChangedVoxelMap(_changedVoxels.header).Add(key, position, _changedVoxels.allocator);
  }
}

/// The header of a file of _kind whose payload holds _payloadBytes; FormatFault naming
/// what is wrong otherwise. Checked before the payload is read: a file that is no
/// world, or whose size is not the one its header states, is refused unread.
FileHeader CheckedHeader(std::span<const uint8_t> _start, uint64_t _payloadBytes, const FileKind& _kind) {
  FileHeader header;
  if (_start.size() < sizeof(header))
    throw FormatFault(std::string("it is not ") + _kind.noun + ": " + std::to_string(_start.size()) +
                      " bytes, fewer than the header's " + std::to_string(sizeof(header)));
  memcpy(&header, _start.data(), sizeof(header));
  if (memcmp(header.magic, _kind.magic, sizeof(_kind.magic)) != 0)
    throw FormatFault(std::string("it is not ") + _kind.noun + ": it does not start with its magic");
  if (header.version < 1 || header.version > _kind.version)
    throw FormatFault("it is of format version " + std::to_string(header.version) +
                      "; this build reads versions 1 to " + std::to_string(_kind.version));
  if (_payloadBytes < header.payloadBytes)
    throw FormatFault("it is truncated: its header promises " + std::to_string(header.payloadBytes) +
                      " payload bytes, it holds " + std::to_string(_payloadBytes));
  if (_payloadBytes > header.payloadBytes)
    throw FormatFault("it is damaged: " + std::to_string(_payloadBytes - header.payloadBytes) +
                      " bytes follow the end of its payload");
  return header;
}

std::vector<uint8_t> TakeRunState(ByteReader& _reader) {
  auto length = _reader.Take<uint64_t>();
  // Tested before the vector is made, so a wrong length gives a FormatFault instead of an attempt
  // to allocate that many bytes.
  if (length > _reader.Remaining())
    throw FormatFault("its run state of " + std::to_string(length) + " bytes runs past its end");
  std::vector<uint8_t> runState(length);
  _reader.TakeBytes(runState.data(), runState.size());
  return runState;
}

/// The file's bytes, its header checked against its size before the payload is read.
std::vector<uint8_t> ReadWorldFile(const std::filesystem::path& _path) {
  try {
    InputFile file(_path);
    std::vector<uint8_t> bytes(std::min<uint64_t>(file.Size(), sizeof(FileHeader)));
    file.Read(bytes.data(), bytes.size());
    CheckedHeader(bytes, file.Size() - bytes.size(), WorldFile);
    // A loaded world holds about as many bytes as its file's sections; a file larger
    // than the machine's memory (a sparse one, say) could never be loaded.
    uint64_t memory = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
    if (file.Size() > memory)
      throw FormatFault("it holds " + std::to_string(file.Size()) + " bytes, more than this machine's memory of " +
                        std::to_string(memory));
    size_t header = bytes.size();
    bytes.resize(file.Size());
    file.Read(bytes.data() + header, bytes.size() - header);
    return bytes;
  } catch (const InputFileError& error) {
    throw WorldFileError("cannot load world from " + _path.string() + ": " + error.what());
  } catch (const FormatFault& fault) {
    throw WorldFileError("cannot load world from " + _path.string() + ": " + fault.what());
  }
}

/// A file beside the target that becomes the target only on Commit; otherwise
/// it is removed, so a failed save leaves the old file as it was.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::filesystem::path& _target)
      : target_(_target), path_(TemplateFor(_target)), descriptor_(mkstemp(path_.data())) {
    if (descriptor_ < 0) Fail("cannot create a temporary file beside it");
  }
  ~TemporaryFile() {
    if (descriptor_ >= 0) close(descriptor_);
    if (!committed_) unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  void Write(std::span<const uint8_t> _bytes) {
    for (size_t done = 0; done < _bytes.size();) {
      // write may take fewer bytes than asked, so the loop goes on from what is done. A signal
      // that interrupts it before any byte is written (EINTR) only means trying again.
      ssize_t written = write(descriptor_, _bytes.data() + done, _bytes.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) Fail("writing failed");
      done += static_cast<size_t>(written);
    }
  }

  /// Flushes the contents to the disk, then renames the file over the target and
  /// flushes the directory entry too.
  void Commit() {
    // mkstemp creates the file readable by its owner alone; 0644 lets others read the saved world.
    // The contents are flushed before the rename, so that the target's name does not come to stand
    // for data not yet on the disk.
    if (fchmod(descriptor_, 0644) != 0 || fsync(descriptor_) != 0) Fail("flushing failed");
    int closed = close(descriptor_);
    // Cleared before the result is looked at, so that the destructor does not close the descriptor
    // a second time when Fail throws.
    descriptor_ = -1;
    if (closed != 0) Fail("closing failed");
    if (rename(path_.c_str(), target_.c_str()) != 0) Fail("renaming the temporary file over it failed");
    // From here on path_ no longer names the file, so the destructor must not unlink it. Failing
    // to open or flush the directory below throws nothing, as the new file is already in place.
    committed_ = true;
    int directory = open(DirectoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY);
    if (directory >= 0) {
      fsync(directory);
      close(directory);
    }
  }

 private:
  static std::filesystem::path DirectoryOf(const std::filesystem::path& _path) {
    // A bare file name has an empty parent path, which cannot be opened as a directory, so "."
    // stands in for it.
    return _path.has_parent_path() ? _path.parent_path() : std::filesystem::path(".");
  }
  static std::string TemplateFor(const std::filesystem::path& _target) {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "." + string.
    std::string name = ".";
    name += _target.filename().string();
    name += ".XXXXXX";
    // The temporary file shares the target's folder because rename cannot cross file systems:
    // saves/a.world gives saves/.a.world.XXXXXX. mkstemp requires the name to end in the six X's.
    return (DirectoryOf(_target) / name).string();
  }
  // Reads errno for the reason, so it must be called right after the failing call, before another
  // one can change errno.
  [[noreturn]] void Fail(const std::string& _what) const {
    throw WorldFileError("cannot save world to " + target_.string() + ": " + _what + ": " + strerror(errno));
  }

  std::filesystem::path target_;
  std::string path_;
  int descriptor_;
  bool committed_ = false;
};

}  // namespace

// The order here is the format: key, masses, states, ground-water columns, active words.
// TakeChunks reads the key and TakeChunkContents the rest, so a change here needs the same change
// there.
void PutChunk(ByteWriter& _writer, ChunkKey _key, const WaterDataHandle& _chunk) {
  _writer.Put(_key);
  PutLayer(_writer, MassLayer(_chunk));
  PutLayer(_writer, StateLayer(_chunk));
  _writer.PutBytes(_chunk.groundWaterColumns, VoxelsPerLayer * sizeof(GroundWaterColumn));
  PutActiveWords(_writer, _chunk.activeVoxels);
}

// Starts after the key, which TakeChunks has already taken because the chunk must exist before its
// memory can be filled.
void TakeChunkContents(ByteReader& _reader, ChunkKey _key, const WaterDataHandle& _chunk) {
  TakeLayer(_reader, MassLayer(_chunk), _key);
  TakeLayer(_reader, StateLayer(_chunk), _key);
  _reader.TakeBytes(_chunk.groundWaterColumns, VoxelsPerLayer * sizeof(GroundWaterColumn));
  TakeActiveWords(_reader, _chunk.activeVoxels, _key);
}

CheckedFile CheckedPayload(std::span<const uint8_t> _file, const FileKind& _kind) {
  FileHeader header = CheckedHeader(_file, _file.size() - std::min(_file.size(), sizeof(FileHeader)), _kind);
  std::span<const uint8_t> payload = _file.subspan(sizeof(header));
  if (Checksum(payload) != header.checksum)
    throw FormatFault("it is damaged: its checksum does not match its contents");
  return {payload, header.version};
}

std::vector<uint8_t> Framed(const FileKind& _kind, std::span<const uint8_t> _payload) {
  FileHeader header{};
  memcpy(header.magic, _kind.magic, sizeof(_kind.magic));
  header.version = _kind.version;
  header.checksum = Checksum(_payload);
  header.payloadBytes = _payload.size();
  std::vector<uint8_t> file(sizeof(header) + _payload.size());
  memcpy(file.data(), &header, sizeof(header));
  std::copy(_payload.begin(), _payload.end(), file.begin() + sizeof(header));
  return file;
}

std::vector<uint8_t> World::SaveToMemory() const {
  RefuseAfterFailure("save");
  ByteWriter payload;
  std::vector<ChunkKey> keys = ChunkKeys();
  payload.Put(static_cast<uint32_t>(keys.size()));
  for (ChunkKey key : keys) {
    if (std::optional<std::string> fault = ImpossibleContent(key, Handle(key)))
      throw WorldError("the world cannot be saved, since no world file may hold it: " + *fault);
    PutChunk(payload, key, Handle(key));
  }
  PutKeys(payload, ActiveChunks());
  PutKeys(payload, SortedKeys<uint8_t>(changedChunks_));
  PutChangedVoxels(payload, SortedChangedVoxels(changedVoxels_));
  payload.Put(static_cast<uint64_t>(runState_.size()));
  payload.PutBytes(runState_.data(), runState_.size());

  return Framed(WorldFile, payload.Bytes());
}

void World::Save(const std::filesystem::path& _path) const {
  // The bytes are complete before any file is created, so a refused save does not touch the disk.
  std::vector<uint8_t> bytes = SaveToMemory();
  TemporaryFile file(SaveTarget(_path));
  file.Write(bytes);
  file.Commit();
}

World World::LoadFromMemory(engine::Engine& _engine, std::span<const uint8_t> _bytes, const std::string& _source,
                            const WorldOptions& _options) {
  try {
    CheckedFile file = CheckedPayload(_bytes, WorldFile);
    ByteReader reader(file.payload);
    World world(_engine, _options);
    TakeChunks(reader, world);
    TakeKeySet(reader, world, world.activeChunks_, "the active set");
    TakeKeySet(reader, world, world.changedChunks_, "the changed chunks");
    TakeChangedVoxels(reader, world, world.changedVoxels_);
    if (file.version >= RunStateVersion) world.runState_ = TakeRunState(reader);
    if (reader.Remaining() != 0)
      throw FormatFault("it is damaged: " + std::to_string(reader.Remaining()) + " bytes follow the last record");
    // A saved world holds no flows maps and no buffer room.
    world.SizeForFirstStep();
    return world;
  } catch (const FormatFault& _fault) {
    throw WorldFileError("cannot load world from " + _source + ": " + _fault.what());
  }
}

World World::Load(engine::Engine& _engine, const std::filesystem::path& _path, const WorldOptions& _options) {
  return LoadFromMemory(_engine, ReadWorldFile(_path), _path.string(), _options);
}

// The new world is loaded in full before the assignment, so a load that throws leaves this one as
// it was. Engine and options carry over.
void World::Reload(const std::filesystem::path& _path) { *this = Load(*engine_, _path, options_); }

void World::ReloadFromMemory(std::span<const uint8_t> _bytes, const std::string& _source) {
  *this = LoadFromMemory(*engine_, _bytes, _source, options_);
}

}  // namespace voxelwater::world
