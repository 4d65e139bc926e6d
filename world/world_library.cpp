// libvoxelwater-world-cxx.so is the C++ world linked whole; a shared library is
// made of at least one source of its own, and this is it.
#include "world/world.h"
