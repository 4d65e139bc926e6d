# The dense pass over the plain rules: the oracle that the property test and the
# step fuzzer compare the library with step by step, and a baseline of the
# benchmarks. Every preset builds it, by whichever of them comes first.
if(NOT TARGET voxelwater_oracle)
  add_library(voxelwater_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/dense_water.cpp)
  target_include_directories(voxelwater_oracle PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(voxelwater_oracle PUBLIC voxelwater_world)
endif()
