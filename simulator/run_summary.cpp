/*
 * Tells a finished run's totals in two forms, aligned lines for people and one JSON object for
 * scripts. Both take their rates from PerSecond and their water verdict from RunSummary::Balance,
 * so the two forms agree on them. The text groups and shortens its numbers, while the JSON keeps
 * the counts and seconds as they are. Nothing here changes the summary or keeps state between
 * calls.
 */
#include "simulator/run_summary.h"

#include <cinttypes>
#include <cstdio>

#include "simulator/number_text.h"
#include "simulator/printable_text.h"

namespace voxelwater::simulator {

namespace {

// The average for one step: 1.5 seconds over 300 steps gives "5.00 ms". A run of no steps gives
// "0.00 ms" instead of dividing by zero.
std::string Milliseconds(double _seconds, int64_t _steps) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", _steps > 0 ? 1000 * _seconds / static_cast<double>(_steps) : 0.0);
  return text;
}

// Zero time gives a rate of 0, which keeps infinity and NaN out of the text and out of the JSON,
// where they have no number form.
double PerSecond(int64_t _count, double _seconds) {
  return _seconds > 0 ? static_cast<double>(_count) / _seconds : 0.0;
}

// Rain is named only when some was added, so a run whose rain added nothing reads like a dry one.
std::string ConservationText(const RunSummary& _summary) {
  bool rained = _summary.rainAdded > 0;
  std::string balance = "start " + GroupedNumber(_summary.waterAtStart) +
                        (rained ? ", rain added " + GroupedNumber(_summary.rainAdded) : "") + ", end " +
                        GroupedNumber(_summary.waterAtEnd);
  switch (_summary.Balance()) {
    case Conservation::Kept:
      return balance + ": conserved (" + (rained ? "end = start + rain" : "end = start") + ")";
    case Conservation::Broken:
      // Negative when water was lost: start 1000, rain 200 and end 1190 give -10.
      return balance + ": NOT conserved, off by " +
             GroupedNumber(_summary.waterAtEnd - _summary.waterAtStart - _summary.rainAdded);
    case Conservation::Unchecked:
      return balance + " (not checked: ground-water layers add and remove water)";
  }
  return balance;
}

std::string SettledText(const RunSummary& _summary) {
  if (_summary.settled) return "yes, no chunk is active";
  return "no, " + GroupedNumber(_summary.activeChunksAtEnd) + " of " + GroupedNumber(_summary.chunks) +
         " chunks still active";
}

std::string PicturesText(const std::vector<std::string>& _pictures) {
  std::string text;
  for (const std::string& picture : _pictures) text += (text.empty() ? "" : ", ") + picture;
  return text;
}

// These words are values in the JSON, so changing one changes what scripts have to compare with.
const char* BalanceName(Conservation _balance) {
  switch (_balance) {
    case Conservation::Kept:
      return "conserved";
    case Conservation::Broken:
      return "not conserved";
    case Conservation::Unchecked:
      return "not checked: ground water";
  }
  return "";
}

}  // namespace

// Ground water is tested first because its layers make the sum meaningless even when it happens to
// match. The counts are integers, so the comparison is exact: start 1000 and rain 200 need an end
// of 1200.
Conservation RunSummary::Balance() const {
  if (hasGroundWater) return Conservation::Unchecked;
  return waterAtEnd == waterAtStart + rainAdded ? Conservation::Kept : Conservation::Broken;
}

// Always 16 hex digits, padded with zeros, so 255 ends in "ff" after 14 zeros. The JSON uses this
// text too, since many readers hold numbers as doubles and would round a large 64-bit value.
std::string DigestText(uint64_t _digest) {
  char text[24];
  std::snprintf(text, sizeof text, "%016" PRIx64, _digest);
  return text;
}

std::string SummaryText(const RunSummary& _summary) {
  char rate[32];
  // Divided by the time inside the steps, not the wall time, so drawing pictures and saving don't
  // lower the rate.
  std::snprintf(rate, sizeof rate, "%.1f", PerSecond(_summary.steps, _summary.stepSeconds));
  const JobSeconds& jobs = _summary.jobs;
  std::string text = PrintableText(_summary.scenario) + ": " + GroupedNumber(_summary.steps) +
                     (_summary.steps == 1 ? " step" : " steps") + (_summary.interrupted ? " (interrupted)" : "") +
                     " on " + std::to_string(_summary.threads) + (_summary.threads == 1 ? " thread, " : " threads, ") +
                     _summary.build + " build, in " + DurationText(_summary.wallSeconds) + "\n";
  // Each label is padded to 20 characters, indent included, so that the values line up; a new line
  // needs the same width.
  text += "  stepping          " + DurationText(_summary.stepSeconds) + ", " + rate + " steps/s\n";
  text += "  time per step     collect " + Milliseconds(jobs.collectChunks, _summary.steps) + ", calc flows " +
          Milliseconds(jobs.calcFlows, _summary.steps) + ", apply flows " +
          Milliseconds(jobs.applyFlows, _summary.steps) + ", update " +
          Milliseconds(jobs.updateChunks, _summary.steps) + "\n";
  text += "  active voxels     " + GroupedNumber(_summary.voxelsVisited) + " visited, " +
          ShortNumber(PerSecond(_summary.voxelsVisited, _summary.stepSeconds)) + " per second of stepping\n";
  text += "  flows applied     " + GroupedNumber(_summary.flows) + "\n";
  text += "  water             outside ground-water layers: " + ConservationText(_summary) + "\n";
  text += "  settled           " + SettledText(_summary) + "\n";
  text += "  digest            " + DigestText(_summary.digest) + "\n";
  // Pictures and the saved file get a line only when there are any; the JSON keeps both keys, as
  // an empty array and null.
  if (!_summary.pictures.empty()) text += "  pictures          " + PicturesText(_summary.pictures) + "\n";
  if (_summary.savedTo) text += "  saved             " + *_summary.savedTo + "\n";
  return text;
}

nlohmann::ordered_json SummaryJson(const RunSummary& _summary) {
  const JobSeconds& jobs = _summary.jobs;
  nlohmann::ordered_json json = {
      {"scenario", _summary.scenario},
      {"steps", _summary.steps},
      {"interrupted", _summary.interrupted},
      {"threads", _summary.threads},
      {"build", _summary.build},
      {"wall_seconds", _summary.wallSeconds},
      {"step_seconds", _summary.stepSeconds},
      {"steps_per_second", PerSecond(_summary.steps, _summary.stepSeconds)},
      {"job_seconds",
       {{"collect_chunks", jobs.collectChunks},
        {"calc_flows", jobs.calcFlows},
        {"apply_flows", jobs.applyFlows},
        {"update_chunks", jobs.updateChunks}}},
      {"active_voxels_visited", _summary.voxelsVisited},
      {"active_voxels_per_second", PerSecond(_summary.voxelsVisited, _summary.stepSeconds)},
      {"flows_applied", _summary.flows},
      {"water_outside_ground_water",
       {{"start", _summary.waterAtStart},
        {"rain_added", _summary.rainAdded},
        {"end", _summary.waterAtEnd},
        {"balance", BalanceName(_summary.Balance())}}},
      {"settled", _summary.settled},
      {"active_chunks_at_end", _summary.activeChunksAtEnd},
      {"chunks", _summary.chunks},
      {"digest", DigestText(_summary.digest)},
      {"pictures", _summary.pictures},
  };
  // Both branches are wrapped because the conditional needs one common type.
  json["saved"] = _summary.savedTo ? nlohmann::ordered_json(*_summary.savedTo) : nlohmann::ordered_json(nullptr);
  return json;
}

}  // namespace voxelwater::simulator
