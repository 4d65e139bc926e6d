#!/usr/bin/env python3
"""Turns capi/voxelwater_world.h into the declarations LuaJIT's FFI takes.

The FFI parses plain C declarations but no preprocessor lines, so the build
hands the mod exactly the header's declarations with its comments, include
guard, includes and C++ wrapper taken out; nothing is written by hand, so the
mod cannot drift from the header.

    cdef_from_header.py HEADER OUTPUT.lua
"""
import re
import sys


def declarations(header: str) -> str:
    text = re.sub(r"/\*.*?\*/", "", header, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    # The C++ wrapper's blocks hold nothing but `extern "C" {` and its brace.
    text = re.sub(r"#ifdef __cplusplus.*?#endif", "", text, flags=re.S)
    lines = [line.rstrip() for line in text.splitlines() if not line.lstrip().startswith("#")]
    return re.sub(r"\n{3,}", "\n\n", "\n".join(lines)).strip() + "\n"


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    with open(sys.argv[1], encoding="utf-8") as header:
        cdef = declarations(header.read())
    if "]]" in cdef:
        print(f"{sys.argv[1]}: holds ']]', which ends a Lua long string", file=sys.stderr)
        return 1
    with open(sys.argv[2], "w", encoding="utf-8") as output:
        output.write("-- Generated from capi/voxelwater_world.h by the build; do not edit.\n")
        output.write("return [[\n" + cdef + "]]\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
