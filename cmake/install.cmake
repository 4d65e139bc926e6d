# What `cmake --install` puts under a prefix: the job library, the host-side
# library with its headers, the simulator, the scenarios' documentation, a CMake
# package and a pkg-config file. Every path inside the prefix is relative, so a
# prefix copied elsewhere still runs.
include(CMakePackageConfigHelpers)

set(VOXELWATER_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/voxelwater)
set(VOXELWATER_HEADER_DIR ${CMAKE_INSTALL_INCLUDEDIR}/voxelwater)

# The simulator finds the host-side library beside itself; the host-side library
# finds the job library beside itself at run time.
file(RELATIVE_PATH binToLib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
set_target_properties(voxelwater_cli PROPERTIES INSTALL_RPATH "$ORIGIN/${binToLib}")

# A C program's include path holds the C header alone.
target_include_directories(voxelwater_c INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/capi> $<INSTALL_INTERFACE:${VOXELWATER_HEADER_DIR}/c>)
set_target_properties(voxelwater_layout PROPERTIES EXPORT_NAME layout)
set_target_properties(voxelwater PROPERTIES EXPORT_NAME jobs)

install(TARGETS voxelwater voxelwater_world_c voxelwater_c EXPORT voxelwaterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/capi/voxelwater_world.h DESTINATION ${VOXELWATER_HEADER_DIR}/c)
install(TARGETS voxelwater_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The C++ world, its own component: the library and the C++ headers it needs.
install(TARGETS voxelwater_world_cxx voxelwater_layout EXPORT voxelwaterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT cxx)
foreach(folder host water engine world)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}/ DESTINATION ${VOXELWATER_HEADER_DIR}/${folder}
    COMPONENT cxx FILES_MATCHING PATTERN "*.h")
endforeach()

install(FILES simulator/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME scenarios.md)
install(DIRECTORY simulator/scenarios/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/scenarios FILES_MATCHING PATTERN "*.toml")
install(FILES docs/embedding.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

install(EXPORT voxelwaterTargets NAMESPACE voxelwater:: DESTINATION ${VOXELWATER_PACKAGE_DIR})
configure_package_config_file(cmake/voxelwaterConfig.cmake.in ${PROJECT_BINARY_DIR}/voxelwaterConfig.cmake
  INSTALL_DESTINATION ${VOXELWATER_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/voxelwaterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/voxelwaterConfig.cmake ${PROJECT_BINARY_DIR}/voxelwaterConfigVersion.cmake
  DESTINATION ${VOXELWATER_PACKAGE_DIR})

file(RELATIVE_PATH VOXELWATER_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" VOXELWATER_PC_TO_PREFIX "${VOXELWATER_PC_TO_PREFIX}")
configure_file(cmake/voxelwater.pc.in ${PROJECT_BINARY_DIR}/voxelwater.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/voxelwater.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
