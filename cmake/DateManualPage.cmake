# Writes the manual page with the date of the newest changelog entry in its
# title line, so that the same sources always give the same page. Run at
# build time:
#   cmake -DPAGE=<VoloCtl.1> -DCHANGELOG=<changelog> -DOUTPUT=<file> -P DateManualPage.cmake
# The page's .TH line leaves the date empty (""); the changelog's first
# trailer line " -- NAME <ADDRESS>  Tue, 15 Dec 2026 10:00:00 +0000" gives it
# as 2026-12-15.

cmake_minimum_required(VERSION 3.22)

file(STRINGS "${CHANGELOG}" _trailer REGEX "^ -- " LIMIT_COUNT 1)
if(NOT _trailer MATCHES ",  *([0-9]+) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([0-9][0-9][0-9][0-9]) ")
  message(FATAL_ERROR "${CHANGELOG}: no date in the first entry's trailer line: ${_trailer}")
endif()
set(_day "${CMAKE_MATCH_1}")
set(_year "${CMAKE_MATCH_3}")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
list(FIND _months "${CMAKE_MATCH_2}" _month)
math(EXPR _month "${_month} + 1")
foreach(_part _day _month)
  string(LENGTH "${${_part}}" _length)
  if(_length EQUAL 1)
    set(${_part} "0${${_part}}")
  endif()
endforeach()

file(READ "${PAGE}" _page)
string(REGEX REPLACE "\n\\.TH ([^ \n]+) ([0-9]+) \"\"" "\n.TH \\1 \\2 \"${_year}-${_month}-${_day}\"" _dated "${_page}")
if(_dated STREQUAL _page)
  message(FATAL_ERROR "${PAGE}: no .TH line with an empty date")
endif()
file(WRITE "${OUTPUT}" "${_dated}")
