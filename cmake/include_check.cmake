# Fails when a file under src/ includes one of our headers other than as "folder/file.h". The
# per-folder include roots (CMakeLists.txt) decide which folders a file may include; a quoted
# include is also looked up beside the including file first, so a spelling such as
# "../flash/job_stream.h" would reach past them. Run by the build: cmake -DSRC=<src> -DSTAMP=<file>
# -P include_check.cmake.
file(GLOB_RECURSE files ${SRC}/*.h ${SRC}/*.cpp)
set(bad "")
foreach(f IN LISTS files)
  file(STRINGS ${f} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "^#include \"[a-z]+/[A-Za-z0-9_]+\\.h\"")
      string(APPEND bad "\n  ${f}: ${line}")
    endif()
  endforeach()
endforeach()
if(bad)
  message(FATAL_ERROR "Include our headers as \"folder/file.h\":${bad}")
endif()
file(TOUCH ${STAMP})
