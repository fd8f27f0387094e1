# Installs the components COMPONENTS (separated by "|") of the build tree
# BUILD_DIR into a fresh PREFIX, and fails unless every header installed
# under PREFIX/INCLUDE_DIR is in the API reference whose XML output is
# XML_DIR: Doxygen read it, and it has a page of its own (a documented file,
# with a brief), unless its path below INCLUDE_DIR matches the regular
# expression NO_PAGE.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DCOMPONENTS=a|b -DINCLUDE_DIR=include
#         -DXML_DIR=.../xml -DNO_PAGE=regex -P ReferenceHeaders.cmake
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/InstallComponents.cmake)
string(REPLACE "|" ";" components "${COMPONENTS}")
install_components("${BUILD_DIR}" "${PREFIX}" "${components}")
file(GLOB_RECURSE installed LIST_DIRECTORIES false
     RELATIVE "${PREFIX}/${INCLUDE_DIR}" "${PREFIX}/${INCLUDE_DIR}/*")
file(REMOVE_RECURSE "${PREFIX}")
if(NOT installed)
  message(FATAL_ERROR "the components ${COMPONENTS} installed no header")
endif()

# Doxygen's index names a compound of kind "file" for each file it read; the
# compound's own file gives its path, with the include folder stripped
# (STRIP_FROM_PATH), and its brief, after the sections of its members.
if(NOT EXISTS "${XML_DIR}/index.xml")
  message(FATAL_ERROR "no ${XML_DIR}/index.xml: did docs.doxygen run?")
endif()
file(READ "${XML_DIR}/index.xml" index)
string(REGEX MATCHALL "<compound refid=\"[^\"]+\" kind=\"file\">" files
             "${index}")
set(read "")
set(paged "")
foreach(file IN LISTS files)
  string(REGEX REPLACE "^<compound refid=\"([^\"]+)\".*" "\\1" refid "${file}")
  file(READ "${XML_DIR}/${refid}.xml" compound)
  string(FIND "${compound}" "</sectiondef>" members_end REVERSE)
  if(NOT members_end EQUAL -1)
    string(SUBSTRING "${compound}" ${members_end} -1 compound)
  endif()
  if(NOT compound MATCHES "<location file=\"([^\"]+)\"")
    message(FATAL_ERROR "${refid}.xml gives no location")
  endif()
  set(path "${CMAKE_MATCH_1}")
  list(APPEND read "${path}")
  string(REGEX REPLACE ".*<briefdescription>(.*)</briefdescription>.*" "\\1"
                       brief "${compound}")
  string(REGEX REPLACE "<[^>]*>|[ \t\r\n]" "" brief "${brief}")
  if(NOT brief STREQUAL "")
    list(APPEND paged "${path}")
  endif()
endforeach()

set(unread "")
set(unpaged "")
foreach(header IN LISTS installed)
  if(NOT header IN_LIST read)
    list(APPEND unread "${header}")
  elseif(NOT header MATCHES "${NO_PAGE}" AND NOT header IN_LIST paged)
    list(APPEND unpaged "${header}")
  endif()
endforeach()
set(problems "")
if(unread)
  list(JOIN unread "\n  " unread)
  string(APPEND problems "installed headers that Doxygen did not read "
         "(INPUT in docs/Doxyfile.in):\n  ${unread}\n")
endif()
if(unpaged)
  list(JOIN unpaged "\n  " unpaged)
  string(APPEND problems "installed public headers without a page of their "
         "own (a `/// @file` comment and its brief):\n  ${unpaged}\n")
endif()
if(problems)
  message(FATAL_ERROR "${problems}")
endif()
list(LENGTH installed count)
message("all ${count} installed headers are in the reference")
