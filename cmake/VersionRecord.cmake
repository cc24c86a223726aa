# The version record and the maker's details.
#
# The record is a VS_VERSIONINFO block (resource type 16, identifier 1) that
# cmake/GenerateVersionRecord.cmake builds at build time from the project
# version. It is compiled into the ELF section "volo_rsrc" of every target
# given to volo_add_version_record, which is loaded with the program: it reads
# the record from memory at run time, and readelf/objcopy can find it.
#
# Also generates common/build_config.h with the maker's settings as macros
# (VOLO_HOME_PAGE, VOLO_COMPANY_NAME, VOLO_COPYRIGHT).

set(VOLO_HOME_PAGE "https://volocontrol.example.org/" CACHE STRING
  "The maker's web address, shown in the usage text and on the HTTP pages")
set(VOLO_COMPANY_NAME "VoloControl developers" CACHE STRING
  "CompanyName of the version record: the maker's name (printable ASCII)")
set(VOLO_COPYRIGHT "volocontrol.example.org" CACHE STRING
  "LegalCopyright of the version record: the maker's web domain (printable ASCII)")

set(VOLO_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)

# The settings go into C string literals: escape what would end them.
foreach(_volo_setting VOLO_HOME_PAGE VOLO_COMPANY_NAME VOLO_COPYRIGHT)
  string(REPLACE "\\" "\\\\" _volo_literal "${${_volo_setting}}")
  string(REPLACE "\"" "\\\"" ${_volo_setting}_LITERAL "${_volo_literal}")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/common/build_config.h.in
  ${VOLO_GENERATED_DIR}/common/build_config.h @ONLY)
# Every library and test below includes "common/build_config.h" from here.
include_directories(${VOLO_GENERATED_DIR})

# A version is four 16-bit numbers; a missing fourth one counts as 0.
set(_volo_version_parts
  ${PROJECT_VERSION_MAJOR} ${PROJECT_VERSION_MINOR} ${PROJECT_VERSION_PATCH} ${PROJECT_VERSION_TWEAK})
list(LENGTH _volo_version_parts _volo_count)
while(_volo_count LESS 4)
  list(APPEND _volo_version_parts 0)
  list(LENGTH _volo_version_parts _volo_count)
endwhile()
foreach(_volo_part IN LISTS _volo_version_parts)
  if(_volo_part GREATER 65535)
    message(FATAL_ERROR "Version part ${_volo_part} of ${PROJECT_VERSION} does not fit 16 bits")
  endif()
endforeach()
list(JOIN _volo_version_parts "." _volo_version_text)

foreach(_volo_text IN ITEMS "${VOLO_COMPANY_NAME}" "${VOLO_COPYRIGHT}")
  if(NOT _volo_text MATCHES "^[ -~]*$")
    message(FATAL_ERROR "\"${_volo_text}\": the version record holds printable ASCII only")
  endif()
endforeach()

# The generator's inputs; rewritten only when they change, so that the record
# is rebuilt exactly when the version or a maker setting changes.
set(_volo_params ${VOLO_GENERATED_DIR}/version_record_params.cmake)
file(CONFIGURE OUTPUT ${_volo_params} CONTENT [=[
set(VOLO_VERSION_PARTS "@_volo_version_parts@")
set(VOLO_FILE_VERSION_TEXT "@_volo_version_text@")
set(VOLO_COMPANY_NAME [==[@VOLO_COMPANY_NAME@]==])
set(VOLO_COPYRIGHT [==[@VOLO_COPYRIGHT@]==])
set(VOLO_PRODUCT_NAME "@PROJECT_NAME@")
set(VOLO_ORIGINAL_FILENAME "VoloCtl")
]=] @ONLY)

set(_volo_record_source ${VOLO_GENERATED_DIR}/version_record.cc)
add_custom_command(
  OUTPUT ${_volo_record_source}
  COMMAND ${CMAKE_COMMAND} -DPARAMS=${_volo_params} -DOUTPUT=${_volo_record_source}
          -P ${CMAKE_CURRENT_LIST_DIR}/GenerateVersionRecord.cmake
  DEPENDS ${_volo_params} ${CMAKE_CURRENT_LIST_DIR}/GenerateVersionRecord.cmake
  COMMENT "Generating the version record ${_volo_version_text}"
  VERBATIM)
add_library(volo_version_record OBJECT ${_volo_record_source})

# volo_add_version_record(target): builds the version record into target.
function(volo_add_version_record target)
  target_link_libraries(${target} PRIVATE volo_version_record)
endfunction()
