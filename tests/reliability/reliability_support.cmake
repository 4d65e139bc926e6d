# World recipes, the world survey, the comparison across settings and with the
# oracle, and the checks of outside input: shared by the reliability tests, the
# soak and the fuzz targets, whichever is built first.
include(${CMAKE_CURRENT_LIST_DIR}/../oracle/oracle.cmake)
if(NOT TARGET voxelwater_reliability_support)
  add_library(voxelwater_reliability_support STATIC
    ${CMAKE_CURRENT_LIST_DIR}/world_recipe.cpp
    ${CMAKE_CURRENT_LIST_DIR}/world_survey.cpp
    ${CMAKE_CURRENT_LIST_DIR}/setting_comparison.cpp
    ${CMAKE_CURRENT_LIST_DIR}/input_checks.cpp
  )
  find_package(ZLIB REQUIRED)
  target_link_libraries(voxelwater_reliability_support PUBLIC voxelwater_capi voxelwater_simulator
                        PRIVATE voxelwater_viewer voxelwater_oracle ZLIB::ZLIB)
  target_include_directories(voxelwater_reliability_support PUBLIC ${PROJECT_SOURCE_DIR})
endif()
