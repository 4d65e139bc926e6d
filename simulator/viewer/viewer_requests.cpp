/*
 * Turns request text into checked, typed values and world data into JSON. A body goes first
 * through ParseBody, then through ParseControl, ParseSettings or ParseEdit, which rely on it being
 * a JSON object and read its fields through the small helpers at the top. A value that breaks a
 * rule throws RequestError, which the server's Answer turns into a reply naming the field. The
 * Json functions go the other way and only read what they are given. No state is kept between
 * calls, so connection threads may run these functions side by side; the face table serves both
 * directions.
 */
#include "simulator/viewer/viewer_requests.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "simulator/pictures/color_scales.h"
#include "simulator/run_summary.h"

namespace voxelwater::simulator::viewer {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string Join(std::initializer_list<const char*> _names) {
  std::string text;
  for (const char* name : _names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// The shared lookup behind the typed readers: it turns an absent field into a RequestError. The
// result refers into _body, so it is valid only while _body lives. A field given as null counts as
// present and fails the caller's type check instead.
const json& Field(const json& _body, const std::string& _field) {
  auto found = _body.find(_field);
  if (found == _body.end()) throw RequestError(_field, "\"" + _field + "\" is missing");
  return *found;
}

std::string TextField(const json& _body, const std::string& _field) {
  const json& value = Field(_body, _field);
  if (!value.is_string()) throw RequestError(_field, "\"" + _field + "\" must be a string");
  return value.get<std::string>();
}

// Reads a whole number and checks it in 64 bits before narrowing. 2.0 is refused although its
// value is whole, since the parser stores it as a floating-point number. _low and _high must
// themselves fit int32_t, or the cast at the end could change the number.
int32_t NumberField(const json& _body, const std::string& _field, int64_t _low, int64_t _high) {
  const json& value = Field(_body, _field);
  if (!value.is_number_integer())
    throw RequestError(_field, "\"" + _field + "\" must be a whole number");
  // The parser stores numbers above INT64_MAX as unsigned, and a plain conversion would wrap:
  // 18446744073709551615 would read as -1, a valid x in a world that reaches below zero. Clamped
  // to INT64_MAX, it fails the range check instead.
  int64_t number = value.is_number_unsigned() && value.get<uint64_t>() > INT64_MAX ? INT64_MAX : value.get<int64_t>();
  // The message quotes the value as the JSON holds it, not the clamped number.
  if (number < _low || number > _high)
    throw RequestError(_field, "\"" + _field + "\" " + value.dump() + " is outside " + std::to_string(_low) + ".." +
                                   std::to_string(_high));
  return static_cast<int32_t>(number);
}

// Only absence yields _fallback, which is not checked against the range; a field that is present
// but wrong still throws.
int32_t NumberFieldOr(const json& _body, const std::string& _field, int64_t _low, int64_t _high, int32_t _fallback) {
  return _body.contains(_field) ? NumberField(_body, _field, _low, _high) : _fallback;
}

/// Refuses any field of _body not named in _fields; _what names the request in the message.
void RequireOnly(const json& _body, std::initializer_list<const char*> _fields, const std::string& _what) {
  // Stops at the first unknown key, so a misspelt optional field is reported rather than silently
  // replaced by its default.
  for (const auto& item : _body.items()) {
    const std::string& key = item.key();
    bool known = std::any_of(_fields.begin(), _fields.end(), [&](const char* _field) { return key == _field; });
    if (!known) throw RequestError(key, "\"" + key + "\" is not a field of " + _what + "; its fields are " + Join(_fields));
  }
}

struct FaceName {
  const char* name;
  const char* scenarioName;  ///< as scenario files spell it; both are taken
  WaterVoxelState bit;
};
// ParseFaces reads this table from name to bit and VoxelJson from bit to name, so an entry added
// here changes both what is accepted and what is reported. The order is also the order of
// closed_faces in a voxel's answer.
constexpr FaceName FaceNames[] = {{"up", "up", BlockedUp},       {"down", "down", BlockedDown},
                                  {"x-", "-x", BlockedXNeg},     {"x+", "+x", BlockedXPos},
                                  {"z-", "-z", BlockedZNeg},     {"z+", "+z", BlockedZPos}};
constexpr WaterVoxelState Sides = BlockedXNeg | BlockedXPos | BlockedZNeg | BlockedZPos;

// Combines the named faces into one set of bits. Without the field the four sides are meant and up
// and down are left alone; an empty list is refused, so the result is never zero.
WaterVoxelState ParseFaces(const json& _body) {
  if (!_body.contains("faces")) return Sides;
  // Reading a missing key through a const json is undefined, so the contains check has to come
  // first.
  const json& faces = _body["faces"];
  std::string names = "\"up\", \"down\", \"x-\", \"x+\", \"z-\", \"z+\" (or \"-x\", \"+x\", \"-z\", \"+z\")";
  if (!faces.is_array() || faces.empty()) throw RequestError("faces", "\"faces\" must be a list of " + names);
  WaterVoxelState bits = 0;
  for (const json& face : faces) {
    const FaceName* found = nullptr;
    // The spellings of different faces never coincide, so at most one entry matches and the loop
    // needs no early exit. An element that is not a string matches nothing and is refused below.
    for (const FaceName& known : FaceNames)
      if (face.is_string() && (face.get<std::string>() == known.name || face.get<std::string>() == known.scenarioName))
        found = &known;
    if (found == nullptr) throw RequestError("faces", "\"faces\" holds " + face.dump() + "; faces are " + names);
    // The test is on the bit, not the text: ["x-", "-x"] is refused as a repeat because both
    // spellings set BlockedXNeg.
    if ((bits & found->bit) != 0)
      throw RequestError("faces", "\"faces\" names " + face.dump() + " twice; each face is named once");
    bits = static_cast<WaterVoxelState>(bits | found->bit);
  }
  return bits;
}

EditTool ParseTool(const json& _body) {
  std::string tool = TextField(_body, "tool");
  struct Named {
    const char* name;
    EditTool tool;
  };
  constexpr Named Tools[] = {{"pour", EditTool::Pour},     {"remove", EditTool::Remove}, {"rock", EditTool::Rock},
                             {"dig", EditTool::Dig},       {"spring", EditTool::Spring}, {"close", EditTool::Close},
                             {"open", EditTool::Open},     {"undo", EditTool::Undo}};
  std::string names;
  // The list of names grows as entries fail to match, so it is complete exactly when the loop runs
  // out and the error needs it.
  for (const Named& named : Tools) {
    if (tool == named.name) return named.tool;
    names += (names.empty() ? "" : ", ") + std::string(named.name);
  }
  throw RequestError("tool", "unknown tool \"" + tool + "\"; tools are " + names);
}

/// One of _names, by the text of _field; _fallback when the body does not name it.
template <class Value, size_t Count>
Value ChoiceField(const json& _body, const std::string& _field, const std::pair<const char*, Value> (&_names)[Count],
                  Value _fallback) {
  // The fallback is for an absent field only; a number or null here is refused by TextField.
  if (!_body.contains(_field)) return _fallback;
  std::string text = TextField(_body, _field);
  std::string known;
  for (const auto& [name, value] : _names) {
    if (text == name) return value;
    known += (known.empty() ? "\"" : ", \"") + std::string(name) + "\"";
  }
  throw RequestError(_field, "\"" + _field + "\" must be one of " + known + ", not \"" + text + "\"");
}

constexpr std::pair<const char*, PourAmount> PourAmounts[] = {
    {"total", PourAmount::Total}, {"column", PourAmount::PerColumn}, {"fill", PourAmount::ToHeight}};
constexpr std::pair<const char*, world::VoxelShape::Kind> Shapes[] = {{"ball", world::VoxelShape::Kind::Ball},
                                                                      {"box", world::VoxelShape::Kind::Box},
                                                                      {"line", world::VoxelShape::Kind::Line}};

/// A voxel [x, y, z] inside the world's bounds.
world::WorldPosition PositionField(const json& _body, const std::string& _field, const ChunkBounds& _bounds) {
  const json& value = Field(_body, _field);
  if (!value.is_array() || value.size() != 3) throw RequestError(_field, "\"" + _field + "\" must be [x, y, z]");
  // Gives the three elements names so that NumberField can check them. A braced list whose
  // elements are all pairs starting with a string becomes a JSON object, here with the keys x, y
  // and z.
  json named = {{"x", value[0]}, {"y", value[1]}, {"z", value[2]}};
  auto coordinate = [&](const char* _name, int64_t _low, int64_t _high) {
    try {
      return NumberField(named, _name, _low, _high);
    } catch (const RequestError& error) {
      // Reports the fault under the request's own field, since x alone would point at the edit's
      // first corner. For "to" with a bad x the message starts with "to" and goes on with
      // NumberField's text about "x".
      throw RequestError(_field, "\"" + _field + "\": " + error.what());
    }
  };
  // Chunk bounds are inclusive and a chunk is 16 voxels wide: minX -2 and maxX 1 allow x from -32
  // to 31. The widening to int64_t comes before the multiplication, so large bounds cannot
  // overflow int32_t.
  return {coordinate("x", int64_t{_bounds.minX} * 16, int64_t{_bounds.maxX} * 16 + 15), coordinate("y", 0, ChunkHeight - 1),
          coordinate("z", int64_t{_bounds.minZ} * 16, int64_t{_bounds.maxZ} * 16 + 15)};
}

// Jobs are indexed 0 to 3 as collect, calc, apply, update; StateJson and HistoryJson both label
// them in that order.
double Milliseconds(const StepRecord& _record, size_t _job) { return _record.jobMilliseconds[_job]; }

// Gives an array [red, green, blue]: a braced list of plain numbers never becomes an object.
ordered_json ColourJson(Color _colour) { return {_colour.red, _colour.green, _colour.blue}; }

ordered_json RampJson(std::span<const RampStop> _ramp) {
  ordered_json stops = ordered_json::array();
  for (const RampStop& stop : _ramp) stops.push_back({stop.at, ColourJson(stop.color)});
  return stops;
}

}  // namespace

// Checks the cheap things first, then parses without exceptions, so bad syntax comes back as a
// discarded value and is answered as a RequestError. Repeated names are only noted during the
// parse and refused afterwards, which lets a syntax error take precedence.
json ParseBody(const std::string& _body) {
  if (_body.size() > MaxJsonBytes)
    throw RequestError("body", "the body holds " + std::to_string(_body.size()) + " bytes; at most " +
                                   std::to_string(MaxJsonBytes) + " are taken");
  // The parser takes a NUL for the end of its input and would ignore what follows.
  if (_body.find('\0') != std::string::npos) throw RequestError("body", "the body holds a NUL byte");
  // One set of names for each object still open, innermost last. The same name may therefore
  // appear in a nested object and its parent, but not twice in one object.
  std::vector<std::set<std::string>> openObjects;
  std::optional<std::string> repeated;
  json body = json::parse(_body, [&](int, json::parse_event_t _event, json& _parsed) {
    if (_event == json::parse_event_t::object_start) openObjects.emplace_back();
    if (_event == json::parse_event_t::object_end) openObjects.pop_back();
    // The parser itself would keep just one of the two values without complaint: {"x": 1, "x": 2}
    // would lose one x. A key event comes only inside an object, so back() has a set to look at.
    // value_or keeps the first repeated name found.
    if (_event == json::parse_event_t::key && !openObjects.back().insert(_parsed.get<std::string>()).second)
      repeated = repeated.value_or(_parsed.get<std::string>());
    // True keeps the value in the result; false would drop it from the parsed document.
    return true;
  }, false);
  if (body.is_discarded()) throw RequestError("body", "the body is not valid JSON");
  if (!body.is_object()) throw RequestError("body", "the body must be a JSON object");
  if (repeated) throw RequestError(*repeated, "\"" + *repeated + "\" is given twice");
  return body;
}

ControlAction ParseControl(const json& _body) {
  RequireOnly(_body, {"action"}, "a control request");
  std::string action = TextField(_body, "action");
  if (action == "play") return ControlAction::Play;
  if (action == "pause") return ControlAction::Pause;
  if (action == "step") return ControlAction::Step;
  if (action == "reset") return ControlAction::Reset;
  throw RequestError("action", "unknown action \"" + action + "\"; actions are play, pause, step, reset");
}

// Fills in only the fields that are present, leaving the others unset so that the server does not
// touch them. _engineWorkers is the upper limit for workers and must be at least 1 for any count
// to be accepted.
Settings ParseSettings(const json& _body, int32_t _engineWorkers) {
  RequireOnly(_body, {"steps_per_second", "workers", "pause_when_settled"}, "the settings");
  Settings settings;
  if (_body.contains("steps_per_second")) settings.stepsPerSecond = NumberField(_body, "steps_per_second", 0, 10000);
  if (_body.contains("workers")) settings.workers = NumberField(_body, "workers", 1, _engineWorkers);
  if (_body.contains("pause_when_settled")) {
    if (!_body["pause_when_settled"].is_boolean())
      throw RequestError("pause_when_settled", "\"pause_when_settled\" must be true or false");
    settings.pauseWhenSettled = _body["pause_when_settled"].get<bool>();
  }
  // Tests whether each setting was given, not its value: steps_per_second 0 or pause_when_settled
  // false is enough, while {} is refused.
  if (!settings.stepsPerSecond && !settings.workers && !settings.pauseWhenSettled)
    throw RequestError("body", "name \"steps_per_second\", \"workers\" or \"pause_when_settled\"");
  return settings;
}

// The tool is read first because it decides which fields may appear and which are required. Fields
// the tool does not know are refused in the switch; the checks after it deal with fields that
// depend on another field's value, such as "amount" or "shape".
EditRequest ParseEdit(const json& _body, const Snapshot& _snapshot) {
  EditRequest edit;
  edit.tool = ParseTool(_body);
  switch (edit.tool) {
    case EditTool::Pour:
      RequireOnly(_body, {"tool", "x", "y", "z", "radius", "mass", "amount"}, "a pour");
      break;
    case EditTool::Remove:
      RequireOnly(_body, {"tool", "x", "z", "radius"}, "a removal");
      break;
    case EditTool::Close:
    case EditTool::Open:
      RequireOnly(_body, {"tool", "x", "y", "z", "radius", "faces", "shape", "to"}, "a face edit");
      break;
    case EditTool::Rock:
    case EditTool::Dig:
      // The plain get is sound here since ParseTool has already found "tool" to be a string.
      RequireOnly(_body, {"tool", "x", "y", "z", "radius", "shape", "to"}, "a " + _body["tool"].get<std::string>() + " edit");
      break;
    case EditTool::Spring:
      RequireOnly(_body, {"tool", "x", "y", "z", "radius"}, "a spring edit");
      break;
    case EditTool::Undo:
      RequireOnly(_body, {"tool"}, "an undo");
      // An undo carries no position, so it must leave before x and z are demanded.
      return edit;
  }
  const ChunkBounds& bounds = _snapshot.bounds;
  edit.x = NumberField(_body, "x", int64_t{bounds.minX} * 16, int64_t{bounds.maxX} * 16 + 15);
  edit.z = NumberField(_body, "z", int64_t{bounds.minZ} * 16, int64_t{bounds.maxZ} * 16 + 15);
  bool disc = edit.tool == EditTool::Pour || edit.tool == EditTool::Remove || edit.tool == EditTool::Spring;
  // Must be known before y and mass are read, as both depend on it: "fill" requires y and forbids
  // mass, while "total" and "column" do the reverse.
  if (edit.tool == EditTool::Pour) edit.amount = ChoiceField(_body, "amount", PourAmounts, PourAmount::Total);
  bool needsY = edit.tool == EditTool::Pour ? edit.amount == PourAmount::ToHeight : edit.tool != EditTool::Remove;
  if (needsY) edit.y = NumberField(_body, "y", 0, ChunkHeight - 1);
  else if (_body.contains("y")) throw RequestError("y", "\"y\" is a field of a fill, not of this pour or removal");
  // The largest radius differs between disc tools and shaped ones; when left out it is 0.
  edit.radius = NumberFieldOr(_body, "radius", 0, disc ? world::MaxDiscRadius : world::MaxEditRadius, 0);
  // Only a fill can reach the refusal below with a mass, because the switch has already refused
  // "mass" for every other tool.
  if (edit.tool == EditTool::Pour && edit.amount != PourAmount::ToHeight)
    edit.mass = NumberField(_body, "mass", 1, edit.amount == PourAmount::PerColumn ? world::MaxColumnMass : MaxCompressedMass);
  else if (_body.contains("mass")) throw RequestError("mass", "\"mass\" is not a field of a fill: it fills up to \"y\"");
  if (edit.tool == EditTool::Close || edit.tool == EditTool::Open) edit.faces = ParseFaces(_body);
  // Rock, dig, close and open take a shape, a ball by default. A box or line also needs "to" as
  // its second point, held to the same bounds as the first.
  if (!disc) {
    edit.shape = ChoiceField(_body, "shape", Shapes, world::VoxelShape::Kind::Ball);
    if (edit.shape != world::VoxelShape::Kind::Ball) edit.to = PositionField(_body, "to", bounds);
    else if (_body.contains("to")) throw RequestError("to", "\"to\" is a field of a box or a line, not of a ball");
    // Asks whether the field is present rather than whether it is nonzero, so an explicit radius
    // of 0 is refused for a box as well.
    if (edit.shape == world::VoxelShape::Kind::Box && _body.contains("radius"))
      throw RequestError("radius", "\"radius\" is not a field of a box: it spans its two corners");
  }
  return edit;
}

// The counterpart of NumberField for query text.
int64_t ParseNumber(const std::string& _field, const std::string& _text, int64_t _low, int64_t _high) {
  int64_t number = 0;
  auto [end, fault] = std::from_chars(_text.data(), _text.data() + _text.size(), number);
  // from_chars stops at the first character that does not fit, so "12a" is caught by comparing end
  // with the end of the text. Empty text, a leading space or plus sign, and numbers beyond int64_t
  // set fault.
  if (fault != std::errc() || end != _text.data() + _text.size())
    throw RequestError(_field, "\"" + _field + "\" must be a whole number, not \"" + _text + "\"");
  if (number < _low || number > _high)
    throw RequestError(_field, "\"" + _field + "\" " + _text + " is outside " + std::to_string(_low) + ".." +
                                   std::to_string(_high));
  return number;
}

// Builds the whole answer from one snapshot, so its values belong to the same publication. Both
// the state request and the stream's events use it.
ordered_json StateJson(const Snapshot& _snapshot) {
  const StepRecord& last = _snapshot.lastStep;
  ordered_json state = {
      {"scenario", _snapshot.scenario},
      {"step", _snapshot.step},
      {"playing", _snapshot.playing},
      {"steps_per_second", _snapshot.stepsPerSecond},
      {"pause_when_settled", _snapshot.pauseWhenSettled},
      {"workers", _snapshot.workers},
      {"engine_workers", _snapshot.engineWorkers},
      {"version", _snapshot.version},
      {"generation", _snapshot.generation},
      {"chunks",
       {{"min_x", _snapshot.bounds.minX},
        {"min_z", _snapshot.bounds.minZ},
        {"size_x", _snapshot.bounds.maxX - _snapshot.bounds.minX + 1},
        {"size_z", _snapshot.bounds.maxZ - _snapshot.bounds.minZ + 1},
        {"count", _snapshot.chunks.size()}}},
      {"section", _snapshot.section ? ordered_json{{"along", _snapshot.section->along == Axis::X ? "x" : "z"},
                                                    {"at", _snapshot.section->at}}
                                    : ordered_json(nullptr)},
      {"active_chunks", _snapshot.activeChunks},
      {"active_voxels", _snapshot.activeVoxels},
      {"pending_changes", _snapshot.pendingChanges},
  };
  // A snapshot may come without a weighing. Then digest, total_mass and weighed_step are null and
  // "water" is left out entirely, so a reader must allow for its absence.
  if (_snapshot.weighing) {
    const Weighing& weighing = *_snapshot.weighing;
    // Ground water is tested first: with it present the comparison is not made at all, whatever
    // the masses are.
    const char* balance = _snapshot.hasGroundWater                              ? "not checked: ground water"
                          : weighing.mass.outsideGroundWater == weighing.expectedWater ? "conserved"
                                                                                       : "not conserved";
    // The digest is optional in its own right and can be null although the masses are known.
    state["digest"] = weighing.digest ? ordered_json(DigestText(*weighing.digest)) : ordered_json(nullptr);
    state["total_mass"] = weighing.mass.outsideGroundWater + weighing.mass.insideGroundWater;
    state["weighed_step"] = weighing.step;
    state["water"] = {{"start", _snapshot.waterAtStart},      {"rain_added", _snapshot.rainAdded},
                      {"edits_added", _snapshot.edits.added}, {"edits_removed", _snapshot.edits.removed},
                      {"now", weighing.mass.outsideGroundWater}, {"expected", weighing.expectedWater},
                      {"balance", balance}};
  } else {
    state["digest"] = nullptr;
    state["total_mass"] = nullptr;
    state["weighed_step"] = nullptr;
  }
  state["last_step"] = {{"step", last.step},
                        {"active_chunks", last.activeChunks},
                        {"voxels_processed", last.voxelsProcessed},
                        {"flows", last.flows},
                        {"job_ms",
                         {{"collect_chunks", Milliseconds(last, 0)},
                          {"calc_flows", Milliseconds(last, 1)},
                          {"apply_flows", Milliseconds(last, 2)},
                          {"update_chunks", Milliseconds(last, 3)}}},
                        {"host_ms", last.hostMilliseconds}};
  state["failure"] = _snapshot.failure ? ordered_json(*_snapshot.failure) : ordered_json(nullptr);
  state["simulation_thread"] = {{"stepping_seconds", _snapshot.steppingSeconds},
                                {"publishing_seconds", _snapshot.publishingSeconds},
                                {"weighing_seconds", _snapshot.weighingSeconds}};
  return state;
}

// Lists closed faces by the table's first spelling: a voxel with BlockedDown and BlockedXPos set
// gives ["down", "x+"]. ParseFaces accepts the same names back.
ordered_json VoxelJson(world::WorldPosition _position, const VoxelReading& _voxel) {
  ordered_json closed = ordered_json::array();
  for (const FaceName& face : FaceNames)
    if ((_voxel.state & face.bit) != 0) closed.push_back(face.name);
  ChunkKey chunk = world::ChunkOfColumn(_position.x, _position.z);
  return {{"x", _position.x},           {"y", _position.y},
          {"z", _position.z},           {"chunk", {chunk.x, chunk.z}},
          {"mass", _voxel.mass},        {"closed_faces", closed},
          {"ground_water", _voxel.groundWater}, {"active", _voxel.active}};
}

// Sends the column names once and each step as a bare row, which keeps long histories small. The
// nine values of a row must stay in the order of the nine names below.
ordered_json HistoryJson(const std::vector<StepRecord>& _records) {
  ordered_json steps = ordered_json::array();
  for (const StepRecord& record : _records)
    steps.push_back({record.step, record.activeChunks, record.voxelsProcessed, record.flows,
                     record.jobMilliseconds[0], record.jobMilliseconds[1], record.jobMilliseconds[2],
                     record.jobMilliseconds[3], record.hostMilliseconds});
  return {{"columns",
           {"step", "active_chunks", "voxels_processed", "flows", "collect_chunks_ms", "calc_flows_ms",
            "apply_flows_ms", "update_chunks_ms", "host_ms"}},
          {"steps", steps}};
}

ordered_json PaletteJson() {
  return {{"colours",
           {{"noChunk", ColourJson(palette::NoChunk)},
            {"air", ColourJson(palette::Air)},
            {"rock", ColourJson(palette::Rock)},
            {"shallowWater", ColourJson(palette::ShallowWater)},
            {"deepWater", ColourJson(palette::DeepWater)},
            {"overFull", ColourJson(palette::OverFull)},
            {"groundWater", ColourJson(palette::GroundWater)},
            {"closedFace", ColourJson(palette::ClosedFace)},
            {"marker", ColourJson(palette::Marker)}}},
          {"ground_ramp", RampJson(GroundRamp)},
          {"water_ramp", RampJson(WaterRamp)},
          {"flat_ground", FlatGround}};
}

// The one shape for errors, used by the server for its JSON error answers; _field may be empty
// when no field is at fault, as for an unexpected failure.
ordered_json ErrorJson(const std::string& _field, const std::string& _message) {
  return {{"error", _message}, {"field", _field}};
}

}  // namespace voxelwater::simulator::viewer
