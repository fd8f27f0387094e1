# Fails unless the packages of the README's `apt-get install -y` line are the
# ones that .ci/run installs (its `packages=(...)` list): a package added to
# one list and not the other leaves either a reader or CI without it.
#   cmake -DREADME=README.md -DCI_RUN=.ci/run -P PackageLists.cmake
cmake_minimum_required(VERSION 3.25)

# Sets `out` to the words of `text`, sorted; fails on a repeated one.
function(sorted_words out what text)
  string(STRIP "${text}" text)
  string(REGEX REPLACE "[ \t\n\\\\]+" ";" words "${text}")
  set(unique ${words})
  list(REMOVE_DUPLICATES unique)
  if(NOT unique STREQUAL words)
    message(FATAL_ERROR "${what} names a package twice: ${words}")
  endif()
  list(SORT words)
  set(${out} "${words}" PARENT_SCOPE)
endfunction()

file(STRINGS "${README}" lines REGEX "apt-get install -y ")
list(LENGTH lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "${README} should have one apt-get install line, not "
                      "${count}")
endif()
string(REGEX REPLACE ".*apt-get install -y " "" readme_packages "${lines}")
sorted_words(readme "${README}" "${readme_packages}")

file(READ "${CI_RUN}" script)
if(NOT script MATCHES "\npackages=\\(([^)]*)\\)")
  message(FATAL_ERROR "${CI_RUN} has no packages=(...) list")
endif()
sorted_words(ci "${CI_RUN}" "${CMAKE_MATCH_1}")

if(NOT readme STREQUAL ci)
  set(only_readme ${readme})
  list(REMOVE_ITEM only_readme ${ci})
  set(only_ci ${ci})
  list(REMOVE_ITEM only_ci ${readme})
  message(FATAL_ERROR "the README's apt-get line and .ci/run's packages differ"
                      "\n  only in ${README}: ${only_readme}"
                      "\n  only in ${CI_RUN}: ${only_ci}")
endif()
list(LENGTH readme count)
message("the README and .ci/run name the same ${count} packages")
