/*
 * Opens a regular file and serves it through one descriptor, either as direct reads or as a stdio
 * stream. Finish direct reads before using the stream, which buffers ahead from the same
 * descriptor.
 */
#include "world/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace voxelwater::world {

namespace {

/// What a file that is not a regular one is, in words.
std::string KindOf(mode_t _mode) {
  if (S_ISDIR(_mode)) return "a folder";
  if (S_ISFIFO(_mode)) return "a FIFO (a named pipe)";
  if (S_ISSOCK(_mode)) return "a socket";
  if (S_ISCHR(_mode)) return "a character device";
  if (S_ISBLK(_mode)) return "a block device";
  return "not a regular file";
}

void RequireRegular(const struct stat& _status) {
  if (!S_ISREG(_status.st_mode)) throw InputFileError("it is " + KindOf(_status.st_mode) + ", not a regular file");
}

std::string SizeText(uint64_t _bytes) { return std::to_string(_bytes) + " bytes"; }

}  // namespace

InputFile::InputFile(const std::filesystem::path& _path) {
  // Looked at before opening, since opening a device or a FIFO can itself wait or act.
  struct stat status {};
  if (stat(_path.c_str(), &status) != 0) throw InputFileError(strerror(errno));
  RequireRegular(status);
  // O_NONBLOCK keeps the open from waiting on a FIFO put there since the check, O_NOCTTY keeps a
  // terminal from becoming the controlling one, and O_CLOEXEC closes the descriptor on exec.
  descriptor_ = open(_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (descriptor_ < 0) throw InputFileError(strerror(errno));
  // And again on what was opened, which may have been swapped in meanwhile.
  if (fstat(descriptor_, &status) != 0 || !S_ISREG(status.st_mode)) {
    // The destructor does not run when a constructor throws, so the descriptor is closed here.
    // errno is saved first because close may overwrite it.
    int error = errno;
    close(descriptor_);
    if (!S_ISREG(status.st_mode)) RequireRegular(status);
    throw InputFileError(strerror(error));
  }
  size_ = static_cast<uint64_t>(status.st_size);
}

InputFile::~InputFile() {
  // fclose also closes the descriptor that fdopen took over, so exactly one of the two calls is
  // made.
  if (stream_ != nullptr)
    std::fclose(stream_);
  else
    close(descriptor_);
}

void InputFile::Read(void* _into, size_t _bytes) {
  auto* into = static_cast<uint8_t*>(_into);
  // read may return fewer bytes than asked, hence the loop. position_ moves only once the request
  // is complete, so the message adds done: from position 40, an end after 10 more bytes reports
  // 50.
  for (size_t done = 0; done < _bytes;) {
    ssize_t got = read(descriptor_, into + done, _bytes - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw InputFileError(std::string("reading failed: ") + strerror(errno));
    if (got == 0)
      throw InputFileError("it ended after " + SizeText(position_ + done) + ", though it held " + SizeText(size_) +
                           " when opened");
    done += static_cast<size_t>(got);
  }
  position_ += _bytes;
}

std::vector<uint8_t> InputFile::ReadRest(uint64_t _most) {
  if (size_ > _most) throw InputFileError("it holds " + SizeText(size_) + "; at most " + SizeText(_most) + " are read");
  std::vector<uint8_t> bytes(size_ - position_);
  Read(bytes.data(), bytes.size());
  return bytes;
}

std::FILE* InputFile::Stream() {
  if (stream_ == nullptr) {
    stream_ = fdopen(descriptor_, "rb");
    if (stream_ == nullptr) throw InputFileError(strerror(errno));
  }
  return stream_;
}

}  // namespace voxelwater::world
