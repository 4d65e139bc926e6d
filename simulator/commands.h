// The subcommands of voxelwater, each taking its parsed options and returning
// the program's exit code. They throw UserError for anything the user can fix.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace voxelwater::simulator {

inline constexpr int ExitUserError = 1;  ///< refused input, or a result that could not be written
inline constexpr int ExitUsage = 2;      ///< the command line itself is wrong
inline constexpr int ExitNotConserved = 3;
inline constexpr int ExitStepFailed = 4;
inline constexpr int ExitNotSettled = 5;  ///< --until-settled reached --max-steps with water still moving
/// A run stopped by a signal: 128 + its number, as a shell reports it (130 for Ctrl-C).
inline constexpr int ExitStoppedBy(int _signal) { return 128 + _signal; }

struct RunOptions {
  std::string scenario;  ///< a built-in name or a .toml file; empty: the default
  std::optional<int64_t> steps;
  bool untilSettled = false;
  int64_t maxSteps = 100'000;
  int32_t threads = 0;  ///< 0: one per hardware thread
  std::string build = "auto";
  std::string out;    ///< empty: no pictures
  int64_t every = 0;  ///< pictures every this many steps; 0: only at the end
  bool animate = false;  ///< animations of the top view and the section
  std::string load;
  std::string save;
  bool json = false;
  bool quiet = false;
};

struct RenderOptions {
  std::string worldFile;
  std::string out;
  std::optional<int32_t> sectionX;
  std::optional<int32_t> sectionZ;
};

struct ViewOptions {
  std::string scenario;  ///< a built-in name or a .toml file; empty: the default
  std::string load;      ///< a world file instead of a scenario
  std::string host = "127.0.0.1";
  /// Names besides 127.0.0.1, localhost, [::1] and host that requests may address the viewer by.
  std::vector<std::string> allowedHosts;
  int32_t port = 8080;  ///< 0: any free port
  int32_t threads = 0;  ///< 0: one per hardware thread
  std::string build = "auto";
};

int RunCommand(const RunOptions& _options);
/// Serves the live viewer until Ctrl-C.
int ViewCommand(const ViewOptions& _options);
int RenderCommand(const RenderOptions& _options);
/// Lists the built-in scenarios, or prints one's TOML when _name is given.
int ScenariosCommand(const std::string& _name);

}  // namespace voxelwater::simulator
