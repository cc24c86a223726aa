# Compiler warnings of the project's own code (Boost and GoogleTest are system
# headers). VOLO_WERROR makes them errors: the project's test builds
# (scripts/test) turn it on, so that a new warning fails there; builds of
# users and packagers leave it off, so that a newer compiler's new warning
# does not break them.
include_guard(GLOBAL)

option(VOLO_WERROR "Treat compiler warnings as errors (the project's own test builds)" OFF)

add_compile_options(-Wall -Wextra -Wpedantic)
if(VOLO_WERROR)
  add_compile_options(-Werror)
endif()

# VOLO_THREAD_SAFETY_ANALYSIS: clang checks the locking that the code declares
# (platform/thread_annotations.h): a member guarded by a mutex touched
# without it, a function that needs or excludes a lock called wrongly. The
# fuzz stage of the test command, which builds with clang, turns it on with
# VOLO_WERROR.
option(VOLO_THREAD_SAFETY_ANALYSIS "Check the declared locking with clang's -Wthread-safety" OFF)
if(VOLO_THREAD_SAFETY_ANALYSIS)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VOLO_THREAD_SAFETY_ANALYSIS needs clang++: configure with -DCMAKE_CXX_COMPILER=clang++")
  endif()
  add_compile_options(-Wthread-safety)
endif()
