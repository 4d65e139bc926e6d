// The page's files, embedded into the program at build time (embed_page.cmake):
// the viewer serves these and nothing else.
#pragma once

#include <span>
#include <string_view>

namespace voxelwater::simulator::viewer {

struct PageFile {
  std::string_view path;  ///< as requested, e.g. "/index.html"
  std::string_view contentType;
  std::string_view bytes;
};

std::span<const PageFile> PageFiles();

}  // namespace voxelwater::simulator::viewer
