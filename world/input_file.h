// A file a user names as input, opened so that it cannot hang or swamp the
// program: only a regular file is read (a FIFO with no writer would block for
// ever, /dev/zero never ends, a socket or a device is no file at all), the open
// itself never waits, and the file's size is known before a byte is read, so
// each reader refuses a file too large, or a header that does not fit the size,
// before reading the rest. Run, render, view, the C API's file load and a
// scenario's heightmap all read through it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace voxelwater::world {

/// Why an input file cannot be read; the message says what the file is, not its name,
/// so each reader puts it after its own "cannot read ... <path>: ".
class InputFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InputFile {
 public:
  /// Opens _path (a symbolic link is followed) when it is a regular file;
  /// InputFileError saying what it is otherwise (a folder, a FIFO, a socket, a
  /// device) or why it cannot be opened.
  explicit InputFile(const std::filesystem::path& _path);
  ~InputFile();
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;

  /// The file's size when it was opened.
  uint64_t Size() const { return size_; }
  /// Reads the next _bytes; InputFileError when the file ends sooner or reading fails.
  void Read(void* _into, size_t _bytes);
  /// The rest of the file, when the whole file holds at most _most bytes; otherwise
  /// InputFileError naming both sizes, before anything is read.
  std::vector<uint8_t> ReadRest(uint64_t _most);
  /// The file as a stdio stream from its current position, for a library that reads one; owned by this.
  std::FILE* Stream();

 private:
  int descriptor_;
  uint64_t size_ = 0;
  uint64_t position_ = 0;
  std::FILE* stream_ = nullptr;
};

}  // namespace voxelwater::world
