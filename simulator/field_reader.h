// FieldReader: reads the fields of one TOML table of a scenario file, checks each
// against what it may hold, and refuses a bad one with a UserError that names
// the file, the line and the field and says what was expected. Finish() refuses
// fields nobody asked for, so a misspelt key is an error and not a silent default.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <initializer_list>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "simulator/scenario_rules.h"

namespace voxelwater::simulator {

/// One coordinate of a point field: its letter and its allowed range.
struct AxisRange {
  char axis;
  IntRange range;
};

class FieldReader {
 public:
  /// _where names the table in messages ("[terrain] ", "[[water]] #2 " or "" for the top level).
  FieldReader(const toml::table& _table, std::string _where, std::string _sourceName);

  /// Also marks the field as known, present or not.
  bool Has(std::string_view _key);
  int64_t Integer(std::string_view _key, IntRange _range);
  int64_t Integer(std::string_view _key, IntRange _range, int64_t _fallback);
  std::string Text(std::string_view _key, std::string _fallback);
  /// The index of the value among _choices.
  size_t Choice(std::string_view _key, std::initializer_list<std::string_view> _choices, size_t _fallback);
  /// A list of distinct values, each one of _choices; returns their indices.
  std::vector<size_t> ChoiceList(std::string_view _key, std::initializer_list<std::string_view> _choices);
  /// An array with one integer per axis, each in its axis' range.
  std::vector<int32_t> Point(std::string_view _key, std::span<const AxisRange> _axes);
  const toml::table* Table(std::string_view _key);
  /// The tables of an array of tables ([[key]]); empty when the key is absent.
  std::vector<const toml::table*> TableArray(std::string_view _key);

  /// Refuses every field of the table that was not read.
  void Finish() const;

  [[noreturn]] void Fail(std::string_view _key, std::string_view _expected) const;
  [[noreturn]] void FailMissing(std::string_view _key, std::string_view _expected) const;
  /// Refuses the field with a message of the caller's own.
  [[noreturn]] void Refuse(std::string_view _key, std::string_view _message) const;

 private:
  const toml::node& Require(std::string_view _key, std::string_view _expected);
  [[noreturn]] void FailAt(const toml::node& _node, std::string_view _key, std::string_view _message) const;
  const toml::node& NodeOrTable(std::string_view _key) const;

  const toml::table& table;
  std::string where;
  std::string sourceName;
  std::set<std::string, std::less<>> readKeys;  ///< every field asked about
};

/// _text with its control characters spelt out (\u001B), so that echoing text from
/// a file cannot move the terminal's cursor or recolour it.
std::string Printable(std::string_view _text);

/// "source:line: " for messages about a node.
std::string Location(const std::string& _sourceName, const toml::node& _node);

}  // namespace voxelwater::simulator
