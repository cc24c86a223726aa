# Unity builds of the libraries: each static library compiles as a few
# sources that include several of its .cc files, so that the headers they
# share (Boost.Asio, Beast, the standard library) are read and their templates
# instantiated once per batch instead of once per file. Executables, each one
# source file, stay as they are.
#
# A .cc file whose names clash with another's in the same batch (two
# anonymous-namespace helpers of one name, say) is either given a name of its
# own or kept out with the source property SKIP_UNITY_BUILD_INCLUSION.
# VOLO_UNITY_BUILD=OFF compiles every file alone, as a check that each .cc
# includes what it uses.
include_guard(GLOBAL)

option(VOLO_UNITY_BUILD "Compile the libraries as unity builds" ON)
set(VOLO_UNITY_BATCH_SIZE 8 CACHE STRING "Most .cc files in one unity source of a library")

# volo_unity_libraries(): turns the unity build on for every static library
# defined so far in this directory and below it.
function(volo_unity_libraries)
  if(NOT VOLO_UNITY_BUILD)
    return()
  endif()
  set(_dirs ${CMAKE_CURRENT_SOURCE_DIR})
  while(_dirs)
    list(POP_FRONT _dirs _dir)
    get_property(_targets DIRECTORY ${_dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(_target IN LISTS _targets)
      get_target_property(_type ${_target} TYPE)
      if(_type STREQUAL "STATIC_LIBRARY")
        set_target_properties(${_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VOLO_UNITY_BATCH_SIZE})
      endif()
    endforeach()
    get_property(_subdirs DIRECTORY ${_dir} PROPERTY SUBDIRECTORIES)
    list(APPEND _dirs ${_subdirs})
  endwhile()
endfunction()
