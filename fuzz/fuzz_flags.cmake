# A fuzz build: clang with AddressSanitizer and UndefinedBehaviorSanitizer, and
# coverage feedback from everything the fuzz targets reach, the library included.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "VOXELWATER_FUZZ needs clang (libFuzzer), not ${CMAKE_CXX_COMPILER_ID}")
endif()
if(NOT VOXELWATER_SANITIZE STREQUAL "address")
  message(FATAL_ERROR "VOXELWATER_FUZZ needs -DVOXELWATER_SANITIZE=address")
endif()
add_compile_options(-fsanitize=fuzzer-no-link)
