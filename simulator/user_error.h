// UserError: a mistake the person running the program can fix (a bad argument,
// a bad scenario file, a folder that cannot be written). main() prints its
// message as one line and exits with a non-zero code.
#pragma once

#include <stdexcept>
#include <string>

namespace voxelwater::simulator {

class UserError : public std::runtime_error {
 public:
  explicit UserError(const std::string& _message) : std::runtime_error(_message) {}
};

}  // namespace voxelwater::simulator
