# Install-time step of the core (see CMakeLists.txt): copies the shared libraries that the core takes
# from system packages into the installed package under their sonames. Set before it runs:
# PYTAVLO_CORE_FILE (the built module) and PYTAVLO_BUNDLED_LIBS (library names without "lib").
file(GET_RUNTIME_DEPENDENCIES LIBRARIES "${PYTAVLO_CORE_FILE}"
     RESOLVED_DEPENDENCIES_VAR _resolved UNRESOLVED_DEPENDENCIES_VAR _unresolved)
set(_dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/pytavlo")
foreach(_name IN LISTS PYTAVLO_BUNDLED_LIBS)
  set(_found "")
  foreach(_dep IN LISTS _resolved)
    # the loader looks a dependency up by its soname, which is the name it was resolved under
    get_filename_component(_soname "${_dep}" NAME)
    if(_soname MATCHES "^lib${_name}\\.so")
      set(_found "${_dep}")
      get_filename_component(_real "${_dep}" REALPATH)
      message(STATUS "Bundling: ${_real} as pytavlo/${_soname}")
      file(INSTALL DESTINATION "${_dest}" TYPE FILE RENAME "${_soname}" FILES "${_real}")
    endif()
  endforeach()
  if(NOT _found)
    message(FATAL_ERROR "the core links no lib${_name} to bundle (it links: ${_resolved})")
  endif()
endforeach()
