# Writes a C++ source holding the text of each scenario file, so the program
# carries its built-in scenarios with it. Run as a script:
#   cmake -DOUTPUT=<file.cpp> -DSCENARIOS=<a.toml;b.toml> -P embed_scenarios.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/string_literal.cmake)
set(entries "")
set(texts "")
set(index 0)
foreach(scenario IN LISTS SCENARIOS)
  get_filename_component(name ${scenario} NAME_WE)
  voxelwater_string_view_arguments(${scenario} text)
  string(APPEND texts "constexpr std::string_view Text${index}{${text}};\n")
  string(APPEND entries "      {\"${name}\", Text${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(CONFIGURE OUTPUT ${OUTPUT}.new CONTENT [[
// Generated from simulator/scenarios/ by embed_scenarios.cmake; do not edit.
#include "simulator/builtin_scenarios.h"

namespace voxelwater::simulator {

namespace {
@texts@}  // namespace

std::span<const BuiltinScenario> BuiltinScenarios() {
  static constexpr BuiltinScenario Scenarios[] = {
@entries@  };
  return Scenarios;
}

}  // namespace voxelwater::simulator
]] @ONLY)
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
