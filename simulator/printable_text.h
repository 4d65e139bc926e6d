// Text from outside (a scenario's name, a file's name) as the terminal may show it:
// a control character could move the cursor, recolour the screen or forge a line
// of output, so each is shown as \xNN instead.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace voxelwater::simulator {

inline std::string PrintableText(std::string_view _text) {
  std::string shown;
  shown.reserve(_text.size());
  for (char c : _text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7f) {
      shown += c;
      continue;
    }
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
    shown += escaped;
  }
  return shown;
}

}  // namespace voxelwater::simulator
