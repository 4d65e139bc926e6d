// The viewer's JSON request bodies as any page or script might send them: each
// route's parser refuses a body naming the field, or returns a request within its
// ranges (CheckViewerRequest).
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_engine.h"
#include "tests/reliability/input_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* _data, size_t _size) {
  using namespace voxelwater;
  if (std::optional<std::string> fault = reliability::CheckViewerRequest({_data, _size})) fuzz::Fault(*fault);
  return 0;
}
