# Makes the package's changelog and copyright file, in Debian's formats, from
# CHANGELOG.md and LICENSE.  Run as a script:
#   cmake -DSOURCE=<repository> -DOUTPUT=<folder> -DPACKAGE=<name> -DMAINTAINER=<"Name <mail>"> -P debian_docs.cmake

cmake_minimum_required(VERSION 3.16)

# "Www, DD Mon YYYY" for an ISO date (Sakamoto's weekday rule).
function(rfc2822_date year month day out)
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${day} ${month_name} ${year}" PARENT_SCOPE)
endfunction()

# The changelog: each "## VERSION (YYYY-MM-DD)" is an entry, each "- " line
# an item, and indented lines continue the item.
file(STRINGS "${SOURCE}/CHANGELOG.md" lines ENCODING UTF-8)
set(changelog "")
set(trailer "")
foreach(line IN LISTS lines)
  if(line MATCHES "^## ([^ ]+) \\(([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])\\)$")
    set(version "${CMAKE_MATCH_1}")
    set(year "${CMAKE_MATCH_2}")
    set(day "${CMAKE_MATCH_4}")
    string(REGEX REPLACE "^0" "" month "${CMAKE_MATCH_3}")
    rfc2822_date(${year} ${month} ${day} date)
    string(APPEND changelog "${trailer}${PACKAGE} (${version}) unstable; urgency=medium\n\n")
    set(trailer "\n -- ${MAINTAINER}  ${date} 00:00:00 +0000\n\n")
  elseif(line MATCHES "^- (.*)$")
    string(APPEND changelog "  * ${CMAKE_MATCH_1}\n")
  elseif(line MATCHES "^  (.+)$" AND NOT trailer STREQUAL "")
    string(APPEND changelog "    ${CMAKE_MATCH_1}\n")
  endif()
endforeach()
if(trailer STREQUAL "")
  message(FATAL_ERROR "CHANGELOG.md has no release heading")
endif()
string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
string(APPEND changelog "${trailer}")
file(WRITE "${OUTPUT}/changelog" "${changelog}")

# The copyright file, machine-readable, with the licence text of LICENSE.
file(STRINGS "${SOURCE}/LICENSE" license ENCODING UTF-8)
set(holder "")
set(text "")
foreach(line IN LISTS license)
  if(line MATCHES "^Copyright \\(c\\) (.+)$")
    set(holder "${CMAKE_MATCH_1}")
  elseif(NOT holder STREQUAL "" AND NOT line MATCHES "^MIT License$")
    if(line STREQUAL "")
      string(APPEND text " .\n")
    else()
      string(APPEND text " ${line}\n")
    endif()
  endif()
endforeach()
string(REGEX REPLACE "^ \\.\n" "" text "${text}")
file(WRITE "${OUTPUT}/copyright"
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
     "Upstream-Name: ${PACKAGE}\n"
     "\n"
     "Files: *\n"
     "Copyright: ${holder}\n"
     "License: Expat\n"
     "${text}")
