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
