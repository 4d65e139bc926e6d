// What the viewer's API reads from requests and writes back as JSON. Every
// request is checked completely before anything is queued, so a bad one changes
// nothing; RequestError names the field at fault.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "simulator/viewer/live_world.h"

namespace voxelwater::simulator::viewer {

/// The largest JSON body a request may carry.
inline constexpr size_t MaxJsonBytes = 4096;
/// The largest world file an upload may carry: a 64 x 64-chunk world with water
/// in every section stays below it.
inline constexpr size_t MaxUploadBytes = size_t{1} << 30;

class RequestError : public std::runtime_error {
 public:
  RequestError(std::string _field, const std::string& _message) : std::runtime_error(_message), field(std::move(_field)) {}
  std::string field;
};

/// A JSON object; RequestError ("body") for a body too large, malformed or not an object.
nlohmann::json ParseBody(const std::string& _body);

enum class ControlAction { Play, Pause, Step, Reset };
ControlAction ParseControl(const nlohmann::json& _body);

/// The settings a request changes; unset: unchanged.
struct Settings {
  std::optional<int32_t> stepsPerSecond;
  std::optional<int32_t> workers;
  std::optional<bool> pauseWhenSettled;
};
Settings ParseSettings(const nlohmann::json& _body, int32_t _engineWorkers);

/// Checked against the world's bounds in _snapshot; the world checks the rest.
EditRequest ParseEdit(const nlohmann::json& _body, const Snapshot& _snapshot);

/// A query parameter as a whole number in _low.._high; _fallback when absent.
int64_t ParseNumber(const std::string& _field, const std::string& _text, int64_t _low, int64_t _high);

nlohmann::ordered_json StateJson(const Snapshot& _snapshot);
/// A voxel as picking shows it: position, chunk, mass, closed faces by name, ground water, active.
nlohmann::ordered_json VoxelJson(world::WorldPosition _position, const VoxelReading& _voxel);
nlohmann::ordered_json HistoryJson(const std::vector<StepRecord>& _records);
nlohmann::ordered_json ErrorJson(const std::string& _field, const std::string& _message);
/// The pictures' colours and ramps (simulator/pictures/color_scales.h), so the page
/// draws with the very same scales.
nlohmann::ordered_json PaletteJson();

}  // namespace voxelwater::simulator::viewer
