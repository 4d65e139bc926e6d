# Flags every target shares. Both processor builds must agree to the bit, so no
# compiler may fuse a multiply and an add behind our back.
add_compile_options(-ffp-contract=off -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)

if(VOXELWATER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VOXELWATER_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT VOXELWATER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VOXELWATER_SANITIZE must be empty, address or thread, not '${VOXELWATER_SANITIZE}'")
endif()

# The shared object carries no C++ runtime: no exceptions, no RTTI, no
# thread-safe static guards, nothing exported but the entry points.
set(VOXELWATER_LIBRARY_FLAGS -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fvisibility=hidden -fvisibility-inlines-hidden -fno-plt)
set(VOXELWATER_BASELINE_FLAGS -march=x86-64 -mtune=generic)
# The wide build: exactly the features initialization checks for, nothing more.
set(VOXELWATER_WIDE_FLAGS -march=x86-64 -mtune=generic -mpopcnt -msse4.2 -mavx -mavx2 -mfma -mf16c)
