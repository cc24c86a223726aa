# Writes the version record as C++ source that puts it into the ELF section
# "volo_rsrc" (a C identifier, so that the linker marks its bounds with
# __start_volo_rsrc and __stop_volo_rsrc). Run at build time:
#   cmake -DPARAMS=<inputs.cmake> -DOUTPUT=<file.cc> -P GenerateVersionRecord.cmake
# PARAMS sets VOLO_VERSION_PARTS (four numbers), VOLO_FILE_VERSION_TEXT,
# VOLO_COMPANY_NAME, VOLO_COPYRIGHT, VOLO_PRODUCT_NAME, VOLO_ORIGINAL_FILENAME.
#
# Section contents: one resource entry, little-endian:
#   uint32 data size, uint16 type (16), uint16 identifier (1), the data,
#   zero bytes up to a multiple of 4.
# The data is a VS_VERSIONINFO block in the published layout: each block is
#   uint16 wLength, uint16 wValueLength, uint16 wType (1 text, 0 binary),
#   its key in UTF-16 with a terminating zero, padding to 32 bits, its value,
#   padding to 32 bits, its children (each starting on 32 bits).
# wLength leaves out the padding after the block. Bytes are built as hex text,
# two digits a byte.

cmake_minimum_required(VERSION 3.22)
include(${PARAMS})

function(_volo_byte out value)
  math(EXPR hex "(${value}) & 255" OUTPUT_FORMAT HEXADECIMAL)
  string(SUBSTRING "${hex}" 2 -1 hex)
  string(LENGTH "${hex}" length)
  if(length EQUAL 1)
    set(hex "0${hex}")
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

function(_volo_u16 out value)
  _volo_byte(b0 "${value}")
  _volo_byte(b1 "(${value}) >> 8")
  set(${out} "${b0}${b1}" PARENT_SCOPE)
endfunction()

function(_volo_u32 out value)
  _volo_u16(low "${value}")
  _volo_u16(high "(${value}) >> 16")
  set(${out} "${low}${high}" PARENT_SCOPE)
endfunction()

# UTF-16LE of a printable ASCII text, with the terminating zero.
function(_volo_wstr out text)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} "${hex}0000" PARENT_SCOPE)
endfunction()

# Appends zero bytes to the hex text in the variable named var up to 32 bits.
function(_volo_pad var)
  set(hex "${${var}}")
  string(LENGTH "${hex}" length)
  math(EXPR rest "(${length} / 2) % 4")
  while(NOT rest EQUAL 0)
    string(APPEND hex "00")
    math(EXPR rest "(${rest} + 1) % 4")
  endwhile()
  set(${var} "${hex}" PARENT_SCOPE)
endfunction()

# _volo_block(out key type value_length value [child...])
function(_volo_block out key type value_length value)
  _volo_wstr(key_hex "${key}")
  set(body "000000000000${key_hex}")
  _volo_pad(body)
  string(APPEND body "${value}")
  foreach(child IN LISTS ARGN)
    _volo_pad(body)
    string(APPEND body "${child}")
  endforeach()
  string(LENGTH "${body}" length)
  math(EXPR length "${length} / 2")
  _volo_u16(w_length ${length})
  _volo_u16(w_value_length ${value_length})
  _volo_u16(w_type ${type})
  string(SUBSTRING "${body}" 12 -1 body)
  set(${out} "${w_length}${w_value_length}${w_type}${body}" PARENT_SCOPE)
endfunction()

# A String entry: its value length counts UTF-16 units with the zero.
function(_volo_string out key text)
  _volo_wstr(value "${text}")
  string(LENGTH "${text}" units)
  math(EXPR units "${units} + 1")
  _volo_block(block "${key}" 1 ${units} "${value}")
  set(${out} "${block}" PARENT_SCOPE)
endfunction()

list(GET VOLO_VERSION_PARTS 0 v1)
list(GET VOLO_VERSION_PARTS 1 v2)
list(GET VOLO_VERSION_PARTS 2 v3)
list(GET VOLO_VERSION_PARTS 3 v4)

# VS_FIXEDFILEINFO, 13 double words.
set(fixed "")
foreach(value
    0xFEEF04BD                        # signature
    0x00010000                        # structure version
    "(${v1} << 16) | ${v2}"           # file version, most significant
    "(${v3} << 16) | ${v4}"           # file version, least significant
    0 0                               # product version 0.0.0.0
    0x3F                              # file flags mask
    0                                 # file flags
    0x00040004                        # file operating system
    1                                 # file type: application
    0                                 # file subtype
    0 0)                              # file date
  _volo_u32(word "${value}")
  string(APPEND fixed "${word}")
endforeach()

set(strings "")
foreach(entry
    "Comments=" "CompanyName=${VOLO_COMPANY_NAME}" "FileDescription="
    "FileVersion=${VOLO_FILE_VERSION_TEXT}" "InternalName=${VOLO_PRODUCT_NAME}"
    "LegalCopyright=${VOLO_COPYRIGHT}" "LegalTrademarks="
    "OriginalFilename=${VOLO_ORIGINAL_FILENAME}" "ProductName=${VOLO_PRODUCT_NAME}"
    "ProductVersion=")
  string(FIND "${entry}" "=" at)
  string(SUBSTRING "${entry}" 0 ${at} key)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${entry}" ${at} -1 text)
  _volo_string(block "${key}" "${text}")
  list(APPEND strings "${block}")
endforeach()

_volo_block(table "040904E4" 1 0 "" ${strings})
_volo_block(string_file_info "StringFileInfo" 1 0 "" "${table}")
_volo_u16(language 0x0409)
_volo_u16(code_page 0x04E4)
_volo_block(translation "Translation" 0 4 "${language}${code_page}")
_volo_block(var_file_info "VarFileInfo" 1 0 "" "${translation}")
_volo_block(record "VS_VERSION_INFO" 0 52 "${fixed}" "${string_file_info}" "${var_file_info}")

string(LENGTH "${record}" size)
math(EXPR size "${size} / 2")
_volo_u32(entry_size ${size})
_volo_u16(entry_type 16)
_volo_u16(entry_id 1)
set(section "${entry_size}${entry_type}${entry_id}${record}")
_volo_pad(section)

string(REGEX REPLACE "(..)" "0x\\1," bytes "${section}")
string(REPEAT "0x..," 12 row)
string(REGEX REPLACE "(${row})" "\\1\n  " bytes "${bytes}")
string(STRIP "${bytes}" bytes)
file(WRITE ${OUTPUT} "// Generated from the project version by cmake/GenerateVersionRecord.cmake.
// The version record (resource type 16, identifier 1, version ${VOLO_FILE_VERSION_TEXT}) in a
// section of its own, found through the linker's __start_volo_rsrc and __stop_volo_rsrc; kept
// although no code refers to the array itself.
[[gnu::used, gnu::retain, gnu::section(\"volo_rsrc\")]] alignas(4)
static const unsigned char VoloVersionRecord[] = {
  ${bytes}
};
")
