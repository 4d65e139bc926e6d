/*
 * Turns a RunState into CBOR bytes and back, going through a JSON value whose parts have paired
 * writers and readers. Each pair must agree on keys and on the order inside arrays, since the
 * arrays carry no names. Decoding checks the version before it reads anything else, then builds
 * the state and refuses values a resumed run could not work with. Missing keys, wrong types and
 * malformed bytes surface as JSON exceptions, which become a UserError naming the source.
 */
#include "simulator/run_state.h"

#include <nlohmann/json.hpp>

#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

using nlohmann::json;

/// Bumped when a field changes meaning.
constexpr int32_t RunStateVersion = 1;

// A rain's height must be resolved before it gets here: an unset one is written as 0 and reads
// back as a set height of 0.
json RainJson(const Rain& _rain) {
  return {{"drops", _rain.dropsPerStep},
          {"mass", _rain.dropMass},
          {"height", _rain.height.value_or(0)},
          {"columns", {_rain.columns.minX, _rain.columns.minZ, _rain.columns.maxX, _rain.columns.maxZ}},
          {"seed", _rain.seed}};
}

Rain RainOf(const json& _json) {
  Rain rain;
  rain.dropsPerStep = _json.at("drops").get<int32_t>();
  rain.dropMass = _json.at("mass").get<int32_t>();
  rain.height = _json.at("height").get<int32_t>();
  const json& columns = _json.at("columns");
  rain.columns = {columns.at(0).get<int32_t>(), columns.at(1).get<int32_t>(), columns.at(2).get<int32_t>(),
                  columns.at(3).get<int32_t>()};
  rain.seed = _json.at("seed").get<uint32_t>();
  return rain;
}

// Seven values by position, without keys, because a long history repeats them thousands of times.
// RecordOf reads them by index, so a change of order here needs the same change there and a new
// RunStateVersion.
json RecordJson(const StepRecord& _record) {
  return {_record.step,       _record.massKnown, _record.totalMass,   _record.freeWater,
          _record.activeVoxels, _record.flows,   _record.activeChunks};
}

StepRecord RecordOf(const json& _json) {
  return {_json.at(0).get<int64_t>(), _json.at(1).get<bool>(),    _json.at(2).get<int64_t>(),
          _json.at(3).get<int64_t>(), _json.at(4).get<int64_t>(), _json.at(5).get<int64_t>(),
          _json.at(6).get<int64_t>()};
}

json LayoutJson(const PictureLayout& _layout) {
  const PictureScales& scales = _layout.scales;
  return {{"section", {_layout.section.along == Axis::X ? "x" : "z", _layout.section.at}},
          {"ground", {scales.lowestGround, scales.highestGround}},
          {"deepest", scales.deepest},
          {"sectionHeights", {scales.sectionBottom, scales.sectionTop}}};
}

PictureLayout LayoutOf(const json& _json) {
  PictureLayout layout;
  const json& section = _json.at("section");
  // Only "x" gives Axis::X; any other string reads as Axis::Z.
  layout.section = {section.at(0).get<std::string>() == "x" ? Axis::X : Axis::Z, section.at(1).get<int32_t>()};
  layout.scales = {_json.at("ground").at(0).get<int32_t>(),         _json.at("ground").at(1).get<int32_t>(),
                   _json.at("deepest").get<double>(),               _json.at("sectionHeights").at(0).get<int32_t>(),
                   _json.at("sectionHeights").at(1).get<int32_t>(), true};
  return layout;
}

/// Scales a picture can be drawn to: heights within the world, a water ramp at least a voxel deep.
bool IsSound(const PictureScales& _scales) {
  // The ground may reach one above WorldTop, the section only WorldTop itself. A NaN depth fails
  // both comparisons and is refused too.
  return 0 <= _scales.lowestGround && _scales.lowestGround <= _scales.highestGround &&
         _scales.highestGround <= WorldTop + 1 && _scales.deepest >= 1 && _scales.deepest <= 1e9 &&
         0 <= _scales.sectionBottom && _scales.sectionBottom <= _scales.sectionTop && _scales.sectionTop <= WorldTop;
}

}  // namespace

std::vector<uint8_t> EncodeRunState(const RunState& _state) {
  json history = json::array();
  for (const StepRecord& record : _state.history) history.push_back(RecordJson(record));
  json state{{"version", RunStateVersion},     {"step", _state.step},
             {"scenario", _state.scenario},    {"rain", _state.rain ? RainJson(*_state.rain) : json()},
             {"rainGenerator", _state.rainGenerator}, {"historyStride", _state.historyStride},
             {"history", history}};
  // A state without pictures leaves the key out, whereas a missing rain is written as null;
  // DecodeRunState tells the two absences apart in the same way.
  if (_state.pictures) state["pictures"] = LayoutJson(*_state.pictures);
  // CBOR: compact, and the chart's history of a long run is many numbers.
  return json::to_cbor(state);
}

std::optional<RunState> SavedRunOf(std::span<const uint8_t> _runState, const std::string& _source) {
  // No bytes means no saved run, which is not an error; bytes that are present must decode or
  // throw.
  if (_runState.empty()) return std::nullopt;
  return DecodeRunState(_runState, _source);
}

RunState DecodeRunState(std::span<const uint8_t> _bytes, const std::string& _source) {
  try {
    json state = json::from_cbor(_bytes.begin(), _bytes.end());
    if (state.at("version").get<int32_t>() != RunStateVersion)
      throw UserError("the run saved with " + _source + " is of run-state version " +
                      std::to_string(state.at("version").get<int32_t>()) + "; this program reads version " +
                      std::to_string(RunStateVersion));
    RunState run;
    run.step = state.at("step").get<int64_t>();
    run.scenario = state.at("scenario").get<std::string>();
    if (!state.at("rain").is_null()) run.rain = RainOf(state.at("rain"));
    run.rainGenerator = state.at("rainGenerator").get<std::string>();
    run.historyStride = state.at("historyStride").get<int64_t>();
    for (const json& record : state.at("history")) run.history.push_back(RecordOf(record));
    if (state.contains("pictures")) run.pictures = LayoutOf(state.at("pictures"));
    // RunHistory::Add takes steps modulo the stride, so a stride of 0 would divide by zero there.
    if (run.step < 0 || run.historyStride < 1 || (run.pictures && !IsSound(run.pictures->scales)))
      throw UserError("the run saved with " + _source + " is damaged");
    return run;
  } catch (const json::exception& error) {
    throw UserError("the run saved with " + _source + " cannot be read: " + error.what());
  }
}

// Run resumes the saved generator only when this holds, so one differing field starts the rain
// afresh. Heights compare as optionals: an unset height never equals a decoded one, which is
// always set.
bool SameRain(const Rain& _a, const Rain& _b) {
  return _a.dropsPerStep == _b.dropsPerStep && _a.dropMass == _b.dropMass && _a.height == _b.height &&
         _a.columns.minX == _b.columns.minX && _a.columns.minZ == _b.columns.minZ &&
         _a.columns.maxX == _b.columns.maxX && _a.columns.maxZ == _b.columns.maxZ && _a.seed == _b.seed;
}

}  // namespace voxelwater::simulator
