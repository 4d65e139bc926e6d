// The water code is compiled once per processor build. Every inline function and
// template of it lives in an inline namespace named after its build
// (voxelwater::baseline, voxelwater::wide; programs outside the library compile
// their own copy as voxelwater::native), so the linker can never fold one build's
// copy of a function into the other's. Plain layout structs stay in voxelwater.
#pragma once

#ifndef VOXELWATER_BUILD
#error "compile with -DVOXELWATER_BUILD=<namespace of this copy of the water code>"
#endif

#define VOXELWATER_BEGIN \
  namespace voxelwater {   \
  inline namespace VOXELWATER_BUILD {
#define VOXELWATER_END \
  }                    \
  }
