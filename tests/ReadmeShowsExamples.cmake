# Fails unless README shows each of FILES (paths below SOURCE_DIR) whole, as
# it stands, so that what a reader copies from the README is what CI builds.
#   cmake -DSOURCE_DIR=... "-DFILES=examples/a;examples/b" -P ...
file(READ "${SOURCE_DIR}/README.md" readme)
foreach(name ${FILES})
  file(READ "${SOURCE_DIR}/${name}" text)
  string(FIND "${readme}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "README.md does not show ${name} as it stands")
  endif()
endforeach()
