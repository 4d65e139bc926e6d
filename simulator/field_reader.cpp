/*
 * Reads typed values out of one TOML table and turns each mismatch into a UserError. Every getter
 * goes through Has, which records the key in readKeys before looking it up, so asking for an
 * optional field also makes it known. Finish compares the table with that set and must therefore
 * come after the last read, or valid fields would be refused as unknown. The same set serves the
 * spelling hints: Finish looks for a known name near a stray key, FailMissing for a stray key near
 * the missing name. All refusals end in FailAt, which builds the message and throws.
 */
#include "simulator/field_reader.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "simulator/user_error.h"

namespace voxelwater::simulator {

namespace {

std::string Quoted(const std::string& _text) { return '"' + Printable(_text) + '"'; }

// Says what was found, for the "got" half of a message. Texts are handled apart from other values
// so that their control characters are spelt out before they reach a terminal.
std::string Describe(const toml::node& _node) {
  if (_node.is_table()) return "a table";
  if (const auto* text = _node.as_string()) return Quoted(text->get());
  std::ostringstream out;
  out << toml::node_view<const toml::node>{&_node};
  return out.str();
}

std::string RangeText(IntRange _range) {
  return "from " + std::to_string(_range.min) + " to " + std::to_string(_range.max);
}

std::string IntegerText(IntRange _range) { return "an integer " + RangeText(_range); }

std::string ChoicesText(std::initializer_list<std::string_view> _choices) {
  std::string text;
  for (std::string_view choice : _choices) text += (text.empty() ? "\"" : ", \"") + std::string(choice) + '"';
  return text;
}

// For x in 0 to 15 and z in 0 to 31 this gives "[x, z] with x from 0 to 15, z from 0 to 31".
std::string PointText(std::span<const AxisRange> _axes) {
  std::string letters, ranges;
  for (const AxisRange& axis : _axes) {
    letters += (letters.empty() ? "" : ", ") + std::string(1, axis.axis);
    ranges += (ranges.empty() ? "" : ", ") + std::string(1, axis.axis) + ' ' + RangeText(axis.range);
  }
  return "[" + letters + "] with " + ranges;
}

bool InRange(int64_t _value, IntRange _range) { return _range.min <= _value && _value <= _range.max; }

/// Edits (insert, delete, replace, swap two neighbours) between _a and _b.
size_t EditDistance(std::string_view _a, std::string_view _b) {
  // d[i][j] is the distance between the first i characters of _a and the first j of _b. Row and
  // column 0 are the cost of deleting or inserting a whole prefix, and the last cell is the
  // answer.
  std::vector<std::vector<size_t>> d(_a.size() + 1, std::vector<size_t>(_b.size() + 1));
  for (size_t i = 0; i <= _a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= _b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= _a.size(); ++i)
    for (size_t j = 1; j <= _b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (_a[i - 1] == _b[j - 1] ? 0 : 1)});
      // Two crossed neighbours cost one edit instead of two replacements, so "setps" is 1 away
      // from "steps".
      if (i > 1 && j > 1 && _a[i - 1] == _b[j - 2] && _a[i - 2] == _b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[_a.size()][_b.size()];
}

/// Of _candidates, the one _name is most likely a misspelling of; empty for none.
template <typename Names>
std::string NearestName(std::string_view _name, const Names& _candidates) {
  // Short names get one edit only; with two, half of a four-letter name could differ and unrelated
  // names would be suggested.
  size_t allowed = _name.size() <= 4 ? 1 : 2;
  std::string nearest;
  for (std::string_view candidate : _candidates) {
    // Names of very different lengths are never near; this keeps huge keys cheap.
    size_t longer = std::max(_name.size(), candidate.size());
    // The difference in length is a lower bound on the distance, so nothing within reach is
    // skipped.
    if (longer - std::min(_name.size(), candidate.size()) > allowed) continue;
    size_t distance = EditDistance(_name, candidate);
    // Distance 0 is the name itself and no misspelling.
    if (distance > 0 && distance <= allowed) {
      // A later candidate must now be strictly nearer, so the first of several equally near names
      // wins.
      allowed = distance - 1;
      nearest = candidate;
    }
  }
  return nearest;
}

/// A key as written in the file: [table], [[table]] or field.
std::string Spelt(std::string_view _key, const toml::node& _node) {
  std::string key = Printable(_key);
  if (_node.is_table()) return "[" + key + "]";
  // An empty array is spelt as a plain field, since nothing in it shows that tables were meant.
  if (const auto* array = _node.as_array(); array != nullptr && !array->empty() && array->is_array_of_tables())
    return "[[" + key + "]]";
  return key;
}

}  // namespace

std::string Printable(std::string_view _text) {
  std::string printable;
  for (char c : _text) {
    // The cast keeps bytes from 0x80 up, the parts of UTF-8 characters, from counting as negative
    // and being escaped where char is signed.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
      printable += c;
      continue;
    }
    // A backslash, the u, four digits and the terminator take 7 of the 8 bytes.
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(static_cast<unsigned char>(c)));
    printable += escape;
  }
  return printable;
}

std::string Location(const std::string& _sourceName, const toml::node& _node) {
  auto line = _node.source().begin.line;
  return _sourceName + ':' + std::to_string(line == 0 ? 1 : line) + ": ";
}

// The table is kept by reference, so it must outlive the reader and the pointers that Table and
// TableArray return.
FieldReader::FieldReader(const toml::table& _table, std::string _where, std::string _sourceName)
    : table(_table), where(std::move(_where)), sourceName(std::move(_sourceName)) {}

bool FieldReader::Has(std::string_view _key) {
  readKeys.emplace(_key);
  return table.contains(_key);
}

// The reference is valid because FailMissing does not return; _expected is used only for its
// message.
const toml::node& FieldReader::Require(std::string_view _key, std::string_view _expected) {
  if (!Has(_key)) FailMissing(_key, _expected);
  return *table.get(_key);
}

int64_t FieldReader::Integer(std::string_view _key, IntRange _range) {
  const toml::node& node = Require(_key, IntegerText(_range));
  const auto* value = node.as_integer();
  // A float or a text gives a null value and is refused like a number out of range; 3.0 does not
  // pass as 3.
  if (value == nullptr || !InRange(value->get(), _range)) Fail(_key, IntegerText(_range));
  return value->get();
}

// The fallback is returned without a range check, and only for an absent key: a present but bad
// value still fails.
int64_t FieldReader::Integer(std::string_view _key, IntRange _range, int64_t _fallback) {
  return Has(_key) ? Integer(_key, _range) : _fallback;
}

std::string FieldReader::Text(std::string_view _key, std::string _fallback) {
  if (!Has(_key)) return _fallback;
  const auto* value = table.get(_key)->as_string();
  if (value == nullptr) Fail(_key, "a text in quotes");
  return value->get();
}

size_t FieldReader::Choice(std::string_view _key, std::initializer_list<std::string_view> _choices, size_t _fallback) {
  if (!Has(_key)) return _fallback;
  const auto* value = table.get(_key)->as_string();
  // A value that is no text skips the loop and reaches the same refusal as an unknown word.
  for (size_t i = 0; value != nullptr && i < _choices.size(); ++i)
    if (value->get() == _choices.begin()[i]) return i;
  Fail(_key, "one of " + ChoicesText(_choices));
}

std::vector<size_t> FieldReader::ChoiceList(std::string_view _key, std::initializer_list<std::string_view> _choices) {
  std::string expected = "a list of distinct values, each one of " + ChoicesText(_choices);
  const auto* array = Require(_key, expected).as_array();
  if (array == nullptr || array->empty()) Fail(_key, expected);
  std::vector<size_t> indices;
  for (const toml::node& element : *array) {
    const auto* value = element.as_string();
    // Stops at the matching choice; i equal to the number of choices means none matched.
    size_t i = 0;
    while (value != nullptr && i < _choices.size() && value->get() != _choices.begin()[i]) ++i;
    // A repeated value is refused too. The error is placed at the element, so in a list spread
    // over several lines it names the right one.
    if (value == nullptr || i == _choices.size() || std::find(indices.begin(), indices.end(), i) != indices.end())
      FailAt(element, _key, "expected " + expected + ", got " + Describe(element));
    indices.push_back(i);
  }
  return indices;
}

std::vector<int32_t> FieldReader::Point(std::string_view _key, std::span<const AxisRange> _axes) {
  std::string expected = PointText(_axes);
  const auto* array = Require(_key, expected).as_array();
  // The sizes must agree before the loop below, which indexes the array by axis.
  if (array == nullptr || array->size() != _axes.size()) Fail(_key, expected);
  std::vector<int32_t> point;
  for (size_t i = 0; i < _axes.size(); ++i) {
    const auto* value = array->get(i)->as_integer();
    if (value == nullptr || !InRange(value->get(), _axes[i].range)) Fail(_key, expected);
    // The narrowing loses nothing as long as the caller's axis ranges fit in 32 bits.
    point.push_back(static_cast<int32_t>(value->get()));
  }
  return point;
}

const toml::table* FieldReader::Table(std::string_view _key) {
  if (!Has(_key)) return nullptr;
  const auto* value = table.get(_key)->as_table();
  if (value == nullptr) Fail(_key, "a table [" + std::string(_key) + "]");
  return value;
}

std::vector<const toml::table*> FieldReader::TableArray(std::string_view _key) {
  if (!Has(_key)) return {};
  std::string expected = "tables written [[" + std::string(_key) + "]]";
  const auto* array = table.get(_key)->as_array();
  if (array == nullptr) Fail(_key, expected);
  std::vector<const toml::table*> tables;
  for (const toml::node& element : *array) {
    // Needed for arrays such as key = [1, 2], which are arrays but hold no tables.
    if (!element.is_table()) FailAt(element, _key, "expected " + expected + ", got " + Describe(element));
    tables.push_back(element.as_table());
  }
  return tables;
}

void FieldReader::Finish() const {
  for (const auto& [key, node] : table) {
    // The first key nobody asked about ends the check, so one stray field is reported at a time.
    if (readKeys.contains(key.str())) continue;
    std::string known;
    for (const std::string& name : readKeys) known += (known.empty() ? "" : ", ") + name;
    std::string nearest = NearestName(key.str(), readKeys);
    FailAt(node, key.str(),
           known.empty() ? "unknown field; this table takes none"
                         : "unknown field; expected one of " + known +
                               (nearest.empty() ? "" : "; did you mean " + Spelt(nearest, node) + "?"));
  }
}

// Callers may name an absent field as well; it is then reported as missing, since there is no node
// to describe.
void FieldReader::Fail(std::string_view _key, std::string_view _expected) const {
  if (!table.contains(_key)) FailMissing(_key, _expected);
  const toml::node& node = *table.get(_key);
  FailAt(node, _key, "expected " + std::string(_expected) + ", got " + Describe(node));
}

void FieldReader::Refuse(std::string_view _key, std::string_view _message) const {
  FailAt(NodeOrTable(_key), _key, _message);
}

// A message about an absent field points at the line of its table instead.
const toml::node& FieldReader::NodeOrTable(std::string_view _key) const {
  const toml::node* node = table.get(_key);
  return node != nullptr ? *node : table;
}

void FieldReader::FailMissing(std::string_view _key, std::string_view _expected) const {
  std::string message = "missing; expected " + std::string(_expected);
  for (const auto& [key, node] : table) {
    // Keys already asked about are correct names of other fields and are passed over. With "steps"
    // missing, an unread "setps" is offered as its likely misspelling.
    if (readKeys.contains(key.str()) || NearestName(key.str(), std::initializer_list<std::string_view>{_key}).empty())
      continue;
    // The wanted name is spelt in the shape of the node found, so a misspelt [table] is answered
    // with brackets.
    message += "; found " + Spelt(key.str(), node) + " on line " + std::to_string(node.source().begin.line) +
               ", did you mean " + Spelt(_key, node) + "?";
    break;
  }
  FailAt(table, _key, message);
}

// Gives messages such as "my.toml:12: [terrain] height: expected an integer from 1 to 64, got 90".
void FieldReader::FailAt(const toml::node& _node, std::string_view _key, std::string_view _message) const {
  throw UserError(Location(sourceName, _node) + where + Printable(_key) + ": " + std::string(_message));
}

}  // namespace voxelwater::simulator
