/*
 * Turns a run's state into bytes the world carries in its save, and back into a run that can be
 * resumed. Encoding builds a JSON value and packs it as CBOR; reading goes the other way in two
 * stages, first the form of the data, then its values against the world it came with. SavedRunOf
 * joins both stages, while DecodeRunState alone does only the first. The small writer and reader
 * helpers come in pairs that must agree on keys and on array order. Malformed data and refused
 * values reach the caller as a UserError naming the source.
 */
#include "simulator/run_state.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>

#include "simulator/printable_text.h"
#include "simulator/scenario_rules.h"
#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

using nlohmann::json;

/// Bumped when a field changes meaning.
constexpr int32_t RunStateVersion = 1;

// The columns go out as a bare array in the order minX, minZ, maxX, maxZ, which RainOf reads back
// by index, so a change of order here must be made there too.
json RainJson(const Rain& _rain) {
  return {{"drops", _rain.dropsPerStep},
          {"mass", _rain.dropMass},
          {"height", _rain.height.value_or(0)},
          {"columns", {_rain.columns.minX, _rain.columns.minZ, _rain.columns.maxX, _rain.columns.maxZ}},
          {"seed", _rain.seed}};
}

/// A whole number of the run state within _range, taken as it is: never cut to fit
/// (2^32 + 5 drops must not become 5).
int64_t WholeNumberOf(const json& _value, IntRange _range) {
  // True for signed and unsigned integers but not for floating-point values, so 5.0 is refused
  // although it is whole. The library's own exception types are thrown so that DecodeRunState
  // reports these refusals like any other unreadable data.
  if (!_value.is_number_integer()) throw json::type_error::create(302, "a whole number was expected", &_value);
  // An unsigned value is compared as uint64_t, because converting it first could wrap:
  // 18446744073709551615 would become -1 and pass as an int32. This branch tests only the upper
  // end, and the cast of the maximum needs a range whose maximum is not negative.
  bool fits = _value.is_number_unsigned() ? _value.get<uint64_t>() <= static_cast<uint64_t>(_range.max)
                                          : _range.Holds(_value.get<int64_t>());
  if (!fits) throw json::out_of_range::create(406, "the number " + _value.dump() + " is out of range", &_value);
  return _value.get<int64_t>();
}

// The range is exactly that of int32_t, so the narrowing cast cannot change the value.
int32_t Int32Of(const json& _value) { return static_cast<int32_t>(WholeNumberOf(_value, {INT32_MIN, INT32_MAX})); }

// Checks only that each field is present and fits its type; whether the amounts and columns make
// sense is left to CheckRun, which knows the world. A missing key or index throws from at().
Rain RainOf(const json& _json) {
  Rain rain;
  rain.dropsPerStep = Int32Of(_json.at("drops"));
  rain.dropMass = Int32Of(_json.at("mass"));
  rain.height = Int32Of(_json.at("height"));
  const json& columns = _json.at("columns");
  rain.columns = {Int32Of(columns.at(0)), Int32Of(columns.at(1)), Int32Of(columns.at(2)), Int32Of(columns.at(3))};
  rain.seed = static_cast<uint32_t>(WholeNumberOf(_json.at("seed"), SeedRange));
  return rain;
}

// A record is an array without keys, which keeps a history of thousands of records small. The
// position is then the only thing that tells the fields apart: RecordOf must read the same seven
// in the same order.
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

// Any axis text other than "x" is read as Z. The final true in the scales is set here and comes
// from no saved field. IsSound judges the scales afterwards, and CheckRun the section plane.
PictureLayout LayoutOf(const json& _json) {
  PictureLayout layout;
  const json& section = _json.at("section");
  layout.section = {section.at(0).get<std::string>() == "x" ? Axis::X : Axis::Z, Int32Of(section.at(1))};
  layout.scales = {Int32Of(_json.at("ground").at(0)),         Int32Of(_json.at("ground").at(1)),
                   _json.at("deepest").get<double>(),         Int32Of(_json.at("sectionHeights").at(0)),
                   Int32Of(_json.at("sectionHeights").at(1)), true};
  return layout;
}

/// Scales a picture can be drawn to: heights within the world, a water ramp at least a voxel deep.
bool IsSound(const PictureScales& _scales) {
  // The ground may reach one above WorldTop, the section only WorldTop itself. A deepest value
  // that is not a number fails its comparisons and so is refused too.
  return 0 <= _scales.lowestGround && _scales.lowestGround <= _scales.highestGround &&
         _scales.highestGround <= WorldTop + 1 && _scales.deepest >= 1 && _scales.deepest <= 1e9 &&
         0 <= _scales.sectionBottom && _scales.sectionBottom <= _scales.sectionTop && _scales.sectionTop <= WorldTop;
}

/// Every column of the world's chunks lies inside it; an empty world's is empty.
ColumnRect ColumnsOf(const world::World& _world) {
  std::vector<ChunkKey> keys = _world.ChunkKeys();
  // With the minimum above the maximum no column lies inside, so for a world without chunks
  // CheckRun refuses any rain or section plane.
  ColumnRect columns{1, 1, 0, 0};
  if (keys.empty()) return columns;
  // The x range comes from the first and last key alone, which holds only while ChunkKeys gives
  // the keys in ascending x. The z range starts inverted and is widened by the loop over all keys.
  columns = {keys.front().x * ChunkSize, INT32_MAX, keys.back().x * ChunkSize + ChunkSize - 1, INT32_MIN};
  for (ChunkKey key : keys) {
    columns.minZ = std::min(columns.minZ, key.z * ChunkSize);
    columns.maxZ = std::max(columns.maxZ, key.z * ChunkSize + ChunkSize - 1);
  }
  return columns;
}

std::string RangeText(int32_t _low, int32_t _high) { return std::to_string(_low) + ".." + std::to_string(_high); }

/// Refuses a saved run that holds what no scenario file could, or that reaches past its world.
void CheckRun(const RunState& _run, const world::World& _world, const std::string& _source) {
  // Always throws, so the checks below can rely on those before them having passed.
  auto refuse = [&](const std::string& _field, const std::string& _what) {
    throw UserError("the run saved with " + _source + " is damaged: its " + _field + " " + _what);
  };
  auto require = [&](const std::string& _field, int64_t _value, IntRange _range) {
    if (!_range.Holds(_value))
      refuse(_field, std::to_string(_value) + " lies outside " + std::to_string(_range.min) + ".." +
                         std::to_string(_range.max));
  };
  // Comes before the history check, which uses this step as its upper bound.
  require("step", _run.step, SavedStepRange);
  // The name has just failed the label rule, so it may hold control characters and is escaped
  // before it goes into the message.
  if (!IsLabel(_run.scenario)) refuse("scenario name \"" + PrintableText(_run.scenario) + "\"", std::string("is not ") + LabelRule);
  // The chart's record: a run keeps at most HistoryLimit records, thinned by a
  // stride that doubles, and records no step beyond the one the world reached.
  int64_t stride = _run.historyStride;
  // A power of two has a single bit set, so it shares none with the number below it: 8 & 7 is 0,
  // but 6 & 5 is 4 and 6 is refused. Testing for less than 1 first also keeps the subtraction from
  // overflowing on the smallest int64_t.
  if (stride < 1 || stride > SavedStepRange.max || (stride & (stride - 1)) != 0)
    refuse("history stride", std::to_string(stride) + " is not a power of two up to the most steps");
  if (_run.history.size() > HistoryLimit)
    refuse("history", "of " + std::to_string(_run.history.size()) + " records holds more than " +
                          std::to_string(HistoryLimit));
  for (size_t i = 0; i < _run.history.size(); ++i) {
    int64_t step = _run.history[i].step;
    // Steps must strictly increase, so a duplicate is refused as well: after step 4, another 4
    // fails. Gaps are accepted, since thinning leaves them.
    if (step < 0 || step > _run.step || (i > 0 && step <= _run.history[i - 1].step))
      refuse("history", "records step " + std::to_string(step) + " out of order or beyond step " +
                            std::to_string(_run.step));
  }
  ColumnRect world = ColumnsOf(_world);
  std::string worldColumns = "the world's columns x " + RangeText(world.minX, world.maxX) + ", z " +
                             RangeText(world.minZ, world.maxZ);
  if (_run.rain) {
    const Rain& rain = *_run.rain;
    require("rain's \"drops\"", rain.dropsPerStep, DropsRange);
    require("rain's \"mass\"", rain.dropMass, MassRange);
    if (rain.height) require("rain's \"height\"", *rain.height, HeightRange);
    const ColumnRect& columns = rain.columns;
    // The first two tests refuse an inverted rectangle, which could otherwise pass the four
    // comparisons with the world's edges.
    if (columns.minX > columns.maxX || columns.minZ > columns.maxZ || columns.minX < world.minX ||
        columns.maxX > world.maxX || columns.minZ < world.minZ || columns.maxZ > world.maxZ)
      refuse("rain's columns", "x " + RangeText(columns.minX, columns.maxX) + ", z " +
                                   RangeText(columns.minZ, columns.maxZ) + " are not inside " + worldColumns);
  }
  if (_run.pictures) {
    const SectionPlane& section = _run.pictures->section;
    bool alongX = section.along == Axis::X;
    // A plane along x stands at a fixed z, so its position is held against the world's z range,
    // and the other way round.
    int32_t low = alongX ? world.minZ : world.minX, high = alongX ? world.maxZ : world.maxX;
    if (section.at < low || section.at > high)
      refuse("section plane", std::string(alongX ? "z" : "x") + " = " + std::to_string(section.at) +
                                  " lies outside " + worldColumns);
  }
}

}  // namespace

std::vector<uint8_t> EncodeRunState(const RunState& _state) {
  // Made an array explicitly, because a default json is null and would stay null for a run without
  // records.
  json history = json::array();
  for (const StepRecord& record : _state.history) history.push_back(RecordJson(record));
  // Absent rain is written as null under its key, whereas an absent picture layout leaves its key
  // out below. DecodeRunState tests each in its own way, so the two forms must not be swapped on
  // one side only.
  json state{{"version", RunStateVersion},     {"step", _state.step},
             {"scenario", _state.scenario},    {"rain", _state.rain ? RainJson(*_state.rain) : json()},
             {"rainGenerator", _state.rainGenerator}, {"historyStride", _state.historyStride},
             {"history", history}};
  if (_state.pictures) state["pictures"] = LayoutJson(*_state.pictures);
  // CBOR: compact, and the chart's history of a long run is many numbers.
  return json::to_cbor(state);
}

std::optional<RunState> SavedRunOf(const world::World& _world, const std::string& _source) {
  // No bytes means the world carries no run, which is not an error; bytes that cannot be read or
  // fail the checks throw instead.
  if (_world.RunState().empty()) return std::nullopt;
  RunState run = DecodeRunState(_world.RunState(), _source);
  CheckRun(run, _world, _source);
  return run;
}

RunState DecodeRunState(std::span<const uint8_t> _bytes, const std::string& _source) {
  try {
    json state = json::from_cbor(_bytes.begin(), _bytes.end());
    // Read before the other fields, so data of another version is reported as such and not as a
    // missing or mistyped field.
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
    // These tests need no world, so they hold for a caller that decodes without SavedRunOf.
    if (run.step < 0 || (run.pictures && !IsSound(run.pictures->scales)))
      throw UserError("the run saved with " + _source + " is damaged");
    return run;
  } catch (const json::exception& error) {
    throw UserError("the run saved with " + _source + " cannot be read: " + error.what());
  }
}

// Run lets the saved generator go on only when this is true, so every setting counts, the seed
// included: a scenario that differs in one of them starts its rain afresh. Heights match when both
// are absent or both hold the same number.
bool SameRain(const Rain& _a, const Rain& _b) {
  return _a.dropsPerStep == _b.dropsPerStep && _a.dropMass == _b.dropMass && _a.height == _b.height &&
         _a.columns.minX == _b.columns.minX && _a.columns.minZ == _b.columns.minZ &&
         _a.columns.maxX == _b.columns.maxX && _a.columns.maxZ == _b.columns.maxZ && _a.seed == _b.seed;
}

}  // namespace voxelwater::simulator
