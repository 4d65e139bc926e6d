// The header of an engine list as the jobs read it: elements at 0, length at 8.
#pragma once

#include <cstddef>
#include <cstdint>

namespace voxelwater {

template <class Element>
struct NativeListHeader {
  Element* elements;
  int32_t length;
  int32_t capacity;  ///< the host's bookkeeping; the jobs never read it
};
static_assert(sizeof(NativeListHeader<int32_t>) == 16);
static_assert(offsetof(NativeListHeader<int32_t>, elements) == 0);
static_assert(offsetof(NativeListHeader<int32_t>, length) == 8);

}  // namespace voxelwater
