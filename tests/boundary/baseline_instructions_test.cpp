// The baseline build must run on any x86-64 processor: none of its functions may
// hold a VEX-encoded instruction or POPCNT. Read from the library's disassembly,
// since a stray flag or an inlined wide helper only shows up there.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/boundary/tool_output.h"

namespace voxelwater::engine {
namespace {

/// Instruction mnemonics per function of one namespace of the library.
using Disassembly = std::map<std::string, std::vector<std::string>>;

bool IsPrefix(const std::string& _token) {
  static const std::set<std::string> prefixes = {"lock",   "rep", "repz", "repnz", "repe", "repne", "notrack", "bnd",
                                                 "data16", "addr32", "cs", "ds",    "es",   "fs",    "gs",      "ss"};
  return prefixes.count(_token) > 0 || _token.rfind("rex", 0) == 0 || _token.rfind("{", 0) == 0;
}

std::string Mnemonic(const std::string& _instruction) {
  std::istringstream tokens(_instruction);
  std::string token;
  while (tokens >> token && IsPrefix(token)) {
  }
  return token;
}

Disassembly FunctionsIn(const std::string& _namespace) {
  static const std::regex functionStart("^[0-9a-f]+ <(.*)>:$");
  static const std::regex instruction("^ +[0-9a-f]+:\t(.*)$");
  Disassembly functions;
  std::vector<std::string>* current = nullptr;
  std::smatch match;
  for (const std::string& line : ToolOnLibrary("objdump -d -C --no-show-raw-insn")) {
    if (std::regex_match(line, match, functionStart)) {
      std::string name = match[1];
      // The qualified name ends at the parameter list; a parameter type of the
      // namespace does not make a function one of its own.
      bool inNamespace = name.substr(0, name.find('(')).find(_namespace) != std::string::npos;
      current = inNamespace ? &functions[name] : nullptr;
    } else if (current != nullptr && std::regex_match(line, match, instruction)) {
      current->push_back(Mnemonic(match[1]));
    }
  }
  return functions;
}

/// "function: mnemonic" for every VEX-encoded (every v...) or POPCNT instruction.
std::vector<std::string> WideInstructions(const Disassembly& _functions) {
  std::vector<std::string> found;
  for (const auto& [function, mnemonics] : _functions)
    for (const std::string& mnemonic : mnemonics)
      if (mnemonic.rfind('v', 0) == 0 || mnemonic == "popcnt") found.push_back(function + ": " + mnemonic);
  return found;
}

TEST(BaselineInstructionsTest, NoBaselineFunctionHoldsAVexEncodedInstructionOrPopcnt) {
  Disassembly baseline = FunctionsIn("voxelwater::baseline::");
  ASSERT_FALSE(baseline.empty()) << "no function of the baseline build found in the disassembly";
  std::vector<std::string> offending = WideInstructions(baseline);
  EXPECT_TRUE(offending.empty()) << offending.size() << " wide instructions, the first: " << offending.front();
}

TEST(BaselineInstructionsTest, TheSameScanFindsTheWideBuildsInstructions) {
  Disassembly wide = FunctionsIn("voxelwater::wide::");
  ASSERT_FALSE(wide.empty()) << "no function of the wide build found in the disassembly";
  EXPECT_FALSE(WideInstructions(wide).empty()) << "the scan would miss wide instructions";
}

}  // namespace
}  // namespace voxelwater::engine
