# Build step of an in-place build (see CMakeLists.txt): copies the modules linked in the build folder
# into the source package. Set before it runs (cmake -D...): MODULE (a linked file) and DEST (the
# package directory).
#
# A module is copied when it or the copy changed since the last copy (another build folder writes
# the same file), and the copy replaces the old file by a rename, so a process that has the old one
# loaded keeps it. The copy keeps the module's run path less its empty entries: CMake pads the run
# path of a module that is also installed with separators, to make room for the install-time one, and
# the loader would take an empty entry for the current directory.
set(_src "${MODULE}")
get_filename_component(_name "${_src}" NAME)
set(_dst "${DEST}/${_name}")
set(_stamp "${_src}.inplace")
file(SHA256 "${_src}" _src_sum)
if(EXISTS "${_dst}" AND EXISTS "${_stamp}")
  file(SHA256 "${_dst}" _dst_sum)
  file(READ "${_stamp}" _was)
  if(_was STREQUAL "${_src_sum} ${_dst_sum}")
    return()
  endif()
endif()
set(_tmp "${_dst}.tmp")
file(COPY_FILE "${_src}" "${_tmp}")
file(READ_ELF "${_tmp}" RUNPATH _runpath RPATH _rpath)
foreach(_kind IN ITEMS _runpath _rpath)
  set(_entries "${${_kind}}")
  if(NOT _entries)
    continue()
  endif()
  string(REPLACE ";" ":" _old "${_entries}")
  list(FILTER _entries EXCLUDE REGEX "^$")
  string(REPLACE ";" ":" _new "${_entries}")
  if(NOT _new STREQUAL _old)
    file(RPATH_CHANGE FILE "${_tmp}" OLD_RPATH "${_old}" NEW_RPATH "${_new}")
  endif()
endforeach()
file(RENAME "${_tmp}" "${_dst}")
file(SHA256 "${_dst}" _dst_sum)
file(WRITE "${_stamp}" "${_src_sum} ${_dst_sum}")
message(STATUS "in-place module: ${_dst}")
