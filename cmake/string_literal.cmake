# For the scripts that embed files in the programs: a file's bytes as the
# arguments of a std::string_view, "\xNN..." and its length, so a file holding
# NUL bytes or quotes comes through unchanged.
function(voxelwater_string_view_arguments _path _out)
  file(READ "${_path}" bytes HEX)
  string(LENGTH "${bytes}" hexLength)
  math(EXPR length "${hexLength} / 2")
  # Every byte becomes \xNN, so no escape can swallow the character after it.
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" escaped "${bytes}")
  set(${_out} "\"${escaped}\", ${length}" PARENT_SCOPE)
endfunction()
