// The baseline build must run on any x86-64 processor: none of its functions may
// hold a VEX-encoded instruction or POPCNT. Read from the library's disassembly,
// since a stray flag or an inlined wide helper only shows up there.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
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

/// "0000000000001000 <name>:" gives the name; any other line gives "".
std::string FunctionStart(const std::string& _line) {
  size_t open = _line.find(" <");
  bool start = !_line.empty() && std::isxdigit(static_cast<unsigned char>(_line[0])) && open != std::string::npos &&
               _line.size() >= 2 && _line.compare(_line.size() - 2, 2, ">:") == 0;
  return start ? _line.substr(open + 2, _line.size() - open - 4) : "";
}

/// "    1000:\tmov    %rdi,%rax" gives the instruction text; any other line gives "".
std::string Instruction(const std::string& _line) {
  size_t tab = _line.find(":\t");
  return !_line.empty() && _line[0] == ' ' && tab != std::string::npos ? _line.substr(tab + 2) : "";
}

Disassembly FunctionsIn(const std::string& _namespace) {
  Disassembly functions;
  std::vector<std::string>* current = nullptr;
  for (const std::string& line : ToolOnLibrary("objdump -d -C --no-show-raw-insn")) {
    if (std::string name = FunctionStart(line); !name.empty()) {
      // The qualified name ends at the parameter list; a parameter type of the
      // namespace does not make a function one of its own.
      bool inNamespace = name.substr(0, name.find('(')).find(_namespace) != std::string::npos;
      current = inNamespace ? &functions[name] : nullptr;
    } else if (std::string instruction = Instruction(line); current != nullptr && !instruction.empty()) {
      current->push_back(Mnemonic(instruction));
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
