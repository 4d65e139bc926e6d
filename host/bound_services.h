// Binding the engine services by name (the library only).
#pragma once

#include "host/engine_services.h"

namespace voxelwater {

/// Resolves every service and the allocator table; false, and nothing bound, when
/// the resolver answers null for any of them.
bool BindServices(ResolveFn _resolve);

}  // namespace voxelwater
