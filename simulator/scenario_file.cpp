/*
 * Turns TOML text into a Scenario, checking each field as it is read. ParseScenario parses the
 * text, reads the top-level fields itself and hands the tables to one ScenarioReader, which fills
 * the same Scenario through a reference. The world's size has to come first, because the ranges
 * for boxes, columns and the section plane are computed from it. Each table gets its own
 * FieldReader, finished after its last field. Problems leave as exceptions, so a caller never
 * receives a half-filled scenario.
 */
#include "simulator/scenario_file.h"

#include <algorithm>

#include "simulator/field_reader.h"
#include "simulator/gray_png.h"
#include "simulator/user_error.h"
#include "water/voxel_index.h"
#include "world/input_file.h"

namespace voxelwater::simulator {

namespace {

/// Reads the tables of one part of a scenario; the world's size must be read first.
class ScenarioReader {
 public:
  // Keeps references only, so the source and the scenario must both outlive the reader.
  ScenarioReader(const ScenarioSource& _source, Scenario& _scenario) : source(_source), scenario(_scenario) {}

  // Sets the limits for the x and z coordinates read later: chunks = [4, 2] allows x from 0 to 63
  // and z from 0 to 31. Read any later, those fields would be checked against the default single
  // chunk.
  void ReadWorld(FieldReader& _top) {
    const toml::table* world = _top.Table("world");
    // The next line dereferences world, so this relies on FailMissing not returning.
    if (world == nullptr) _top.FailMissing("world", "a table [world] with chunks = [x, z]");
    FieldReader reader(*world, "[world] ", source.displayName);
    constexpr AxisRange ChunkAxes[] = {{'x', {1, MaxChunksPerAxis}}, {'z', {1, MaxChunksPerAxis}}};
    std::vector<int32_t> chunks = reader.Point("chunks", ChunkAxes);
    scenario.chunksX = chunks[0];
    scenario.chunksZ = chunks[1];
    reader.Finish();
  }

  void ReadTerrain(const toml::table& _table) {
    FieldReader reader(_table, "[terrain] ", source.displayName);
    Terrain& terrain = scenario.terrain;
    // The position in the list becomes the enum value, so the names must stay in the order of
    // TerrainKind; "noise" is 2.
    terrain.kind = static_cast<TerrainKind>(reader.Choice("kind", {"flat", "steps", "noise", "heightmap"}, 0));
    // Read before the switch because ReadAmplitude adds the amplitude to it.
    terrain.height = Int(reader.Integer("height", HeightRange, 0));
    switch (terrain.kind) {
      case TerrainKind::Flat:
        break;
      case TerrainKind::Steps:
        terrain.stepHeight = Int(reader.Integer("step_height", {1, WorldTop}, 4));
        terrain.stepLength = Int(reader.Integer("step_length", {1, 1024}, 16));
        terrain.stepAxis = static_cast<Axis>(reader.Choice("axis", {"x", "z"}, 0));
        break;
      case TerrainKind::Noise:
        ReadAmplitude(reader);
        terrain.featureSize = Int(reader.Integer("feature_size", {2, 1024}, 32));
        terrain.seed = static_cast<uint32_t>(reader.Integer("seed", SeedRange, 1));
        break;
      case TerrainKind::Heightmap:
        ReadAmplitude(reader);
        terrain.heightmap = ReadHeightmap(reader);
        break;
    }
    reader.Finish();
  }

  void ReadSolid(FieldReader& _reader) { scenario.solids.push_back(ReadBox(_reader)); }

  // The position of each name is its bit number: close = ["up", "-x"] gives positions 0 and 3, so
  // the mask is 1 | 8 = 9. Naming a face twice sets the same bit again.
  void ReadFaces(FieldReader& _reader) {
    VoxelBox box = ReadBox(_reader);
    uint8_t faces = 0;
    // In the order of the state's bits.
    for (size_t face : _reader.ChoiceList("close", {"up", "down", "+z", "-x", "-z", "+x"}))
      faces = static_cast<uint8_t>(faces | (1u << face));
    scenario.closedFaces.push_back({box, faces});
  }

  void ReadGroundWater(FieldReader& _reader) {
    ColumnRect columns = ReadColumns(_reader);
    int32_t bottom = Int(_reader.Integer("bottom", HeightRange));
    int32_t top = Int(_reader.Integer("top", HeightRange));
    // Equal heights pass and give a layer one voxel thick, as both ends are included.
    if (top < bottom) _reader.Fail("top", "a height no lower than bottom (" + std::to_string(bottom) + ")");
    scenario.groundWater.push_back({columns, bottom, top});
  }

  void ReadWater(FieldReader& _reader) {
    VoxelBox box = ReadBox(_reader);
    scenario.water.push_back({box, Int(_reader.Integer("mass", MassRange, FullMass))});
  }

  void ReadRain(const toml::table& _table) {
    FieldReader reader(_table, "[rain] ", source.displayName);
    Rain rain;
    rain.dropsPerStep = Int(reader.Integer("drops", DropsRange));
    rain.dropMass = Int(reader.Integer("mass", MassRange, FullMass / 4));
    // Asked for only when present, so that a missing height stays unset and isn't mistaken for a
    // chosen one.
    if (reader.Has("height")) rain.height = Int(reader.Integer("height", HeightRange));
    rain.columns = {0, 0, scenario.SizeX() - 1, scenario.SizeZ() - 1};
    // Either key alone is enough to call ReadColumns, which asks for both, so a lone min or max
    // isn't silently ignored in favour of the whole world.
    if (reader.Has("min") || reader.Has("max")) rain.columns = ReadColumns(reader);
    rain.seed = static_cast<uint32_t>(reader.Integer("seed", SeedRange, 1));
    scenario.rain = rain;
    reader.Finish();
  }

  void ReadSection(const toml::table& _table) {
    FieldReader reader(_table, "[section] ", source.displayName);
    bool hasX = reader.Has("x"), hasZ = reader.Has("z");
    // The two flags are equal when both keys are given or neither is. The message then names z as
    // the one too many, or x as the one lacking.
    if (hasX == hasZ) reader.Refuse(hasX ? "z" : "x", "expected exactly one of x = N (the plane x = N) or z = N");
    // The key names the fixed coordinate, while the plane stores the axis the picture runs along,
    // so the two are crossed: x = 10 becomes {Z, 10}.
    if (hasX)
      scenario.section = SectionPlane{Axis::Z, Int(reader.Integer("x", {0, scenario.SizeX() - 1}))};
    else
      scenario.section = SectionPlane{Axis::X, Int(reader.Integer("z", {0, scenario.SizeZ() - 1}))};
    reader.Finish();
  }

 private:
  // Narrows without a check of its own, so the range given to Integer must fit in 32 bits.
  static int32_t Int(int64_t _value) { return static_cast<int32_t>(_value); }

  // Needs terrain.height already set. With height 200 the limit is 55, so 60 is refused. The
  // default of 16 is checked too: height 250 fails even when the file gives no amplitude.
  void ReadAmplitude(FieldReader& _reader) {
    Terrain& terrain = scenario.terrain;
    terrain.amplitude = Int(_reader.Integer("amplitude", HeightRange, 16));
    if (terrain.height + terrain.amplitude > WorldTop)
      _reader.Fail("amplitude", "at most " + std::to_string(WorldTop - terrain.height) +
                                    " so that height + amplitude stays within " + std::to_string(WorldTop));
  }

  GrayImage ReadHeightmap(FieldReader& _reader) {
    std::filesystem::path file = _reader.Text("file", "");
    if (file.empty()) _reader.FailMissing("file", "the name of a grayscale PNG beside the scenario file");
    if (!source.folder) _reader.Refuse("file", "a built-in scenario cannot read files");
    // Normalised before the check so that climbing out can't hide in the middle:
    // "maps/../../a.png" becomes "../a.png" and is refused, while "maps/../a.png" becomes "a.png"
    // and passes. An absolute path must be refused as well, since joining it to the folder would
    // discard the folder.
    std::filesystem::path relative = file.lexically_normal();
    if (relative.is_absolute() || *relative.begin() == "..")
      _reader.Fail("file", "a path inside the scenario file's folder, such as \"valley.png\"");
    try {
      return ReadGrayPng(*source.folder / relative);
    } catch (const UserError& error) {
      // Reports the PNG's problem again as one of this field, so the message leads back to the
      // scenario.
      _reader.Refuse("file", error.what());
    }
  }

  // The order of axes fixes what each index means, here x, y, z. Both corners are included, so
  // equal corners make a box of one voxel.
  VoxelBox ReadBox(FieldReader& _reader) {
    const AxisRange axes[] = {{'x', {0, scenario.SizeX() - 1}}, {'y', HeightRange}, {'z', {0, scenario.SizeZ() - 1}}};
    std::vector<int32_t> low = _reader.Point("min", axes);
    std::vector<int32_t> high = _reader.Point("max", axes);
    RequireOrdered(_reader, low, high);
    return {low[0], low[1], low[2], high[0], high[1], high[2]};
  }

  // Uses the same keys as a box but with two numbers each, so index 1 is z here, not y.
  ColumnRect ReadColumns(FieldReader& _reader) {
    const AxisRange axes[] = {{'x', {0, scenario.SizeX() - 1}}, {'z', {0, scenario.SizeZ() - 1}}};
    std::vector<int32_t> low = _reader.Point("min", axes);
    std::vector<int32_t> high = _reader.Point("max", axes);
    RequireOrdered(_reader, low, high);
    return {low[0], low[1], high[0], high[1]};
  }

  static void RequireOrdered(FieldReader& _reader, const std::vector<int32_t>& _low,
                             const std::vector<int32_t>& _high) {
    for (size_t i = 0; i < _low.size(); ++i)
      if (_high[i] < _low[i])
        _reader.Fail("max", "a corner no smaller than min on every axis (both corners are included)");
  }

  const ScenarioSource& source;
  Scenario& scenario;
};

toml::table ParseToml(const ScenarioSource& _source) {
  try {
    return toml::parse(std::string_view(_source.text), std::string_view(_source.displayName));
  } catch (const toml::parse_error& error) {
    const toml::source_position& at = error.source().begin;
    // The parser's description can quote characters from the file, hence Printable.
    throw UserError(_source.displayName + ':' + std::to_string(at.line) + ": not valid TOML at column " +
                    std::to_string(at.column) + ": " + Printable(error.description()));
  }
}

/// Text shown on the terminal and in pictures: one line, no control characters
/// that could move the cursor or recolour the terminal.
std::string ReadLabel(FieldReader& _reader, std::string_view _key, std::string _fallback) {
  std::string label = _reader.Text(_key, std::move(_fallback));
  // The fallback is checked as well: a file whose stem breaks the label rule is refused unless its
  // text gives a name.
  if (!IsLabel(label)) _reader.Fail(_key, LabelRule);
  return label;
}

template <typename ReadOne>
void ReadEach(FieldReader& _top, const ScenarioSource& _source, std::string_view _key, ReadOne _readOne) {
  // Counts from 1 in file order, so messages about the second water table start with "[[water]]
  // #2".
  int number = 0;
  for (const toml::table* table : _top.TableArray(_key)) {
    FieldReader reader(*table, "[[" + std::string(_key) + "]] #" + std::to_string(++number) + ' ', _source.displayName);
    _readOne(reader);
    reader.Finish();
  }
}

}  // namespace

Scenario ParseScenario(const ScenarioSource& _source) {
  // Must stay alive until the end, as the table pointers used below lead into it.
  toml::table root = ParseToml(_source);
  FieldReader top(root, "", _source.displayName);
  Scenario scenario;
  ScenarioReader reader(_source, scenario);
  scenario.name = ReadLabel(top, "name", _source.defaultName);
  scenario.description = ReadLabel(top, "description", "");
  scenario.steps = static_cast<int32_t>(top.Integer("steps", {1, MaxSteps}, scenario.steps));
  reader.ReadWorld(top);
  if (const toml::table* terrain = top.Table("terrain")) reader.ReadTerrain(*terrain);
  // Each kind of table goes into its own list: order is kept within a kind, but how the file mixes
  // solids and water is not.
  ReadEach(top, _source, "solid", [&](FieldReader& _reader) { reader.ReadSolid(_reader); });
  ReadEach(top, _source, "faces", [&](FieldReader& _reader) { reader.ReadFaces(_reader); });
  ReadEach(top, _source, "ground_water", [&](FieldReader& _reader) { reader.ReadGroundWater(_reader); });
  ReadEach(top, _source, "water", [&](FieldReader& _reader) { reader.ReadWater(_reader); });
  if (const toml::table* rain = top.Table("rain")) reader.ReadRain(*rain);
  if (const toml::table* section = top.Table("section")) reader.ReadSection(*section);
  // Comes after the last top-level key has been asked for; a new key has to be read above this
  // line.
  top.Finish();
  return scenario;
}

Scenario LoadScenarioFile(const std::filesystem::path& _path) {
  std::vector<uint8_t> bytes;
  try {
    world::InputFile file(_path);
    bytes = file.ReadRest(MaxScenarioFileBytes);
  } catch (const world::InputFileError& error) {
    throw UserError("cannot read scenario file " + _path.string() + ": " + error.what() + "; name a .toml file");
  }
  // Parsed outside the try, so its errors pass through unchanged. For "maps/pond.toml" the default
  // name is "pond" and the folder "maps". A bare "pond.toml" gives an empty folder, which still
  // counts as set, so its heightmaps resolve against the current directory.
  return ParseScenario({std::string(bytes.begin(), bytes.end()), _path.string(), _path.stem().string(),
                        _path.parent_path()});
}

}  // namespace voxelwater::simulator
