# Hardening of every target the project builds, in every build type:
#
#   position-independent executables       -fPIE / -pie
#   stack protector                        -fstack-protector-strong
#   checked buffer functions               -D_FORTIFY_SOURCE=2, where the build optimises
#   full RELRO with immediate binding      -Wl,-z,relro,-z,now
#   stack clash and control-flow guards    -fstack-clash-protection, -fcf-protection,
#                                          where the compiler has them
#
# VOLO_LIBRARY_ASSERTIONS adds the C++ library's precondition checks
# (_GLIBCXX_ASSERTIONS: bounds of operator[], front() of an empty container);
# the project's test builds turn it on. `hardening-check` on the built or the
# packaged VoloCtl reports the first five.
include_guard(GLOBAL)
include(CheckCXXCompilerFlag)
include(CheckPIESupported)

option(VOLO_LIBRARY_ASSERTIONS "Build with the C++ library's precondition checks (_GLIBCXX_ASSERTIONS)" OFF)

check_pie_supported(LANGUAGES CXX)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

add_compile_options(-fstack-protector-strong)
foreach(_volo_flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "VOLO_HAS${_volo_flag}" _volo_flag_var)
  check_cxx_compiler_flag(${_volo_flag} ${_volo_flag_var})
  if(${_volo_flag_var})
    add_compile_options(${_volo_flag})
  endif()
endforeach()
add_link_options(LINKER:-z,relro LINKER:-z,now)

# _FORTIFY_SOURCE needs optimisation: glibc warns at -O0 and checks nothing.
# The level is read from the flags the build type compiles with (the last -O
# wins), so a Debug tree at -O1, as the sanitizer builds are, gets it too.
# -U first: some compilers define it already, and a redefinition is a warning.
function(volo_optimisation_level out_var)
  set(_flags "${CMAKE_CXX_FLAGS}")
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" _type)
    string(APPEND _flags " ${CMAKE_CXX_FLAGS_${_type}}")
  endif()
  set(_level 0)
  string(REGEX MATCHALL "(^| )-O[^ ]*" _options "${_flags}")
  foreach(_option ${_options})
    string(STRIP "${_option}" _option)
    string(SUBSTRING "${_option}" 2 -1 _level)
    if(_level STREQUAL "")
      set(_level 1)
    endif()
  endforeach()
  set(${out_var} "${_level}" PARENT_SCOPE)
endfunction()

volo_optimisation_level(_volo_level)
if(_volo_level STREQUAL "0")
  message(STATUS "Hardening: no _FORTIFY_SOURCE, the build does not optimise")
else()
  add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
endif()

if(VOLO_LIBRARY_ASSERTIONS)
  add_compile_definitions(_GLIBCXX_ASSERTIONS)
endif()
