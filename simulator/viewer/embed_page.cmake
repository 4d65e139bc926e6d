# Writes a C++ source holding the page's files, so `voxelwater view` serves its
# page from inside the program. Run as a script:
#   cmake -DOUTPUT=<file.cpp> "-DFILES=/url=source;/url=source" -P embed_page.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../../cmake/string_literal.cmake)
set(texts "")
set(entries "")
set(index 0)
foreach(pair IN LISTS FILES)
  string(FIND "${pair}" "=" split)
  string(SUBSTRING "${pair}" 0 ${split} url)
  math(EXPR sourceAt "${split} + 1")
  string(SUBSTRING "${pair}" ${sourceAt} -1 source)
  if(NOT EXISTS "${source}")
    message(FATAL_ERROR "${source} is missing: run 'bash scripts/setup.sh' (it runs npm ci for the page)")
  endif()
  get_filename_component(extension "${source}" LAST_EXT)
  if(extension STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(extension STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(extension STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  else()
    message(FATAL_ERROR "no content type for ${source}")
  endif()
  voxelwater_string_view_arguments("${source}" text)
  string(APPEND texts "constexpr std::string_view Bytes${index}{${text}};\n")
  string(APPEND entries "      {\"${url}\", \"${type}\", Bytes${index}},\n")
  math(EXPR index "${index} + 1")
endforeach()

file(CONFIGURE OUTPUT ${OUTPUT}.new CONTENT [[
// Generated from simulator/viewer/page/ by embed_page.cmake; do not edit.
#include "simulator/viewer/page_files.h"

namespace voxelwater::simulator::viewer {

namespace {
@texts@}  // namespace

std::span<const PageFile> PageFiles() {
  static constexpr PageFile Files[] = {
@entries@  };
  return Files;
}

}  // namespace voxelwater::simulator::viewer
]] @ONLY)
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
