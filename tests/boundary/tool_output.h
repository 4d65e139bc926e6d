// Running a binutils tool on the built library and reading what it prints.
#pragma once

#include <cstdio>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace voxelwater::engine {

/// The lines _command prints on stdout; throws when it cannot run or fails.
inline std::vector<std::string> OutputLines(const std::string& _command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(_command.c_str(), "r"), &pclose);
  if (pipe == nullptr) throw std::runtime_error("cannot run " + _command);
  std::string text;
  char chunk[4096];
  for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe.get())) > 0;) text.append(chunk, n);
  if (pclose(pipe.release()) != 0) throw std::runtime_error(_command + " failed");
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

/// _tool's output on the library the engine loads by default.
inline std::vector<std::string> ToolOnLibrary(const std::string& _tool) {
  return OutputLines(_tool + " '" + FindJobLibrary() + "'");
}

}  // namespace voxelwater::engine
