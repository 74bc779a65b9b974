# Writes the header that names the commit a build comes from, for the
# version resource's product version: VERSION+COMMIT (40 hex digits),
# VERSION+COMMIT.dirty when tracked files differ from it, VERSION+unknown
# outside a git checkout. Run at every build (cmake -P), it rewrites the
# header only when the text changes, so an unchanged commit rebuilds nothing.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DOUTPUT=... -P commit.cmake
set(commit unknown)
find_program(QUORVEL_GIT git)
if(QUORVEL_GIT)
  execute_process(COMMAND ${QUORVEL_GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
                  OUTPUT_VARIABLE head RESULT_VARIABLE rc
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    set(commit ${head})
    execute_process(COMMAND ${QUORVEL_GIT} -C ${SOURCE_DIR} status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE rc ERROR_QUIET)
    if(NOT rc EQUAL 0 OR NOT changes STREQUAL "")
      string(APPEND commit .dirty)
    endif()
  endif()
endif()
set(text "// Generated at build time by cmake/commit.cmake.
#pragma once

#define QUORVEL_PRODUCT_VERSION_TEXT \"${VERSION}+${commit}\"
")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
