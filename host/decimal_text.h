// Decimal text for the library's messages, without the C or C++ runtime's
// formatting: the shared object carries no runtime of its own.
#pragma once

#include <cstdint>

#include "host/build_namespace.h"

VOXELWATER_BEGIN

/// Writes _value in decimal at _out (at most 20 characters, no terminator) and
/// returns the end. Handles every 64-bit value, the smallest included.
inline char* WriteDecimal(char* _out, int64_t _value) {
  uint64_t magnitude = _value < 0 ? 0 - static_cast<uint64_t>(_value) : static_cast<uint64_t>(_value);
  if (_value < 0) *_out++ = '-';
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  while (count > 0) *_out++ = digits[--count];
  return _out;
}

/// Appends the NUL-terminated _text at _out and returns the end.
inline char* WriteText(char* _out, const char* _text) {
  while (*_text != '\0') *_out++ = *_text++;
  return _out;
}

VOXELWATER_END
