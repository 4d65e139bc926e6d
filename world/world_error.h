// The errors the world reports. Positions and section indices outside the world
// are std::out_of_range; these cover the rest.
#pragma once

#include <stdexcept>
#include <string>

namespace voxelwater::world {

/// An operation the world cannot perform in its present state (e.g. stepping after
/// a failed step, adding a chunk twice).
class WorldError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A save or load that failed; the message names the file and what is wrong with it.
class WorldFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace voxelwater::world
