# The files Debian wants in every package's /usr/share/doc: the licence as a
# machine-readable copyright file, and CHANGELOG.md as a Debian changelog.

# Writes LICENSE as the copyright file, its text under the licence's Debian name, each line
# indented and an empty one as " .".
function(kirdeco_debian_copyright output)
  file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE lines)
  list(GET lines 2 notice)  # "Copyright (c) YEAR the kirdeco developers"
  list(REMOVE_AT lines 0 1)  # the title, "MIT License", and the empty line after it
  string(REGEX REPLACE "^Copyright \\(c\\) " "" holders "${notice}")
  set(text "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n")
  string(APPEND text "Upstream-Name: ${PROJECT_NAME}\n\nFiles: *\nCopyright: ${holders}\nLicense: Expat\n")
  foreach(line IN LISTS lines)
    if(line STREQUAL "")
      set(line ".")
    endif()
    string(APPEND text " ${line}\n")
  endforeach()
  file(WRITE ${output} "${text}")
endfunction()

# "Wed, 23 Dec 2026 00:00:00 +0000" for "2026-12-23".
function(kirdeco_rfc2822_date date out)
  string(REGEX MATCH "^([0-9]+)-([0-9]+)-([0-9]+)$" _ "${date}")
  math(EXPR y "${CMAKE_MATCH_1}")
  math(EXPR m "${CMAKE_MATCH_2}")
  math(EXPR d "${CMAKE_MATCH_3}")
  # The day of the week (0 is Sunday), counting from March so that leap days come last.
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR i "${m} - 1")
  list(GET offsets ${i} offset)
  set(yy ${y})
  if(m LESS 3)
    math(EXPR yy "${y} - 1")
  endif()
  math(EXPR w "(${yy} + ${yy} / 4 - ${yy} / 100 + ${yy} / 400 + ${offset} + ${d}) % 7")
  set(days Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET days ${w} day)
  list(GET months ${i} month)
  set(${out} "${day}, ${CMAKE_MATCH_3} ${month} ${y} 00:00:00 +0000" PARENT_SCOPE)
endfunction()

# Writes CHANGELOG.md's entries ("## VERSION - DATE" and "- " items, continued by indented
# lines) as a Debian changelog of PACKAGE, signed by MAINTAINER.
function(kirdeco_debian_changelog output package maintainer)
  file(STRINGS ${PROJECT_SOURCE_DIR}/CHANGELOG.md lines)
  set(text "")
  set(trailer "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) - ([0-9-]+)$")
      set(version ${CMAKE_MATCH_1})
      kirdeco_rfc2822_date(${CMAKE_MATCH_2} date)
      string(APPEND text "${trailer}${package} (${version}) unstable; urgency=medium\n\n")
      set(trailer "\n -- ${maintainer}  ${date}\n\n")
    elseif(trailer AND line MATCHES "^- (.*)")
      string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
      string(APPEND text "  * ${item}\n")
    elseif(trailer AND line MATCHES "^  +(.*)")
      string(REPLACE "`" "" item "${CMAKE_MATCH_1}")
      string(APPEND text "    ${item}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n\n$" "\n" trailer "${trailer}")
  file(WRITE ${output} "${text}${trailer}")
endfunction()
