# Checks that a folder's include root shows it the folders it uses and hides those above it, so
# that a wrong-way include fails the build: each case preprocesses one include through the
# folder's root, as the folder's own sources are compiled. Run by ctest:
#   cmake -DCXX=<compiler> -DROOTS=<build>/include-roots -DGENERATED=<generated include folder>
#         -DWORK=<scratch folder> -P layering_check.cmake
set(cases
  # folder   a header it may include    a header of a folder above it
  "base      base/text.h                platform/files.h"
  "service   platform/files.h           app/origins.h"
  "service   service/router.h           monitor/port_owner.h"
  "doctor    service/http.h             toolchain/layout.h"
  "monitor   doctor/upload_cause.h      flash/job_slot.h"
  "ports     toolchain/runner.h         monitor/port_owner.h"
  "flash     monitor/port_owner.h       app/status.h"
  "flash     flash/job_slot.h           ports/ports.h")

file(MAKE_DIRECTORY ${WORK})
set(failures "")
# Preprocesses '#include "header"' as folder's sources see it; sets found to whether it worked.
function(preprocess folder header)
  set(file ${WORK}/${folder}.cpp)
  file(WRITE ${file} "#include \"${header}\"\n")
  execute_process(
    COMMAND ${CXX} -std=c++20 -E -I ${ROOTS}/${folder} -I ${GENERATED} ${file} -o ${file}.i
    RESULT_VARIABLE status ERROR_VARIABLE err OUTPUT_QUIET)
  if(status EQUAL 0)
    set(found TRUE PARENT_SCOPE)
  else()
    set(found FALSE PARENT_SCOPE)
  endif()
  set(err "${err}" PARENT_SCOPE)
endfunction()

foreach(c IN LISTS cases)
  string(REGEX REPLACE " +" ";" c "${c}")
  list(GET c 0 folder)
  list(GET c 1 allowed)
  list(GET c 2 above)
  preprocess(${folder} ${allowed})
  if(NOT found)
    string(APPEND failures "\n  ${folder} cannot include ${allowed}:\n${err}")
  endif()
  preprocess(${folder} ${above})
  if(found)
    string(APPEND failures "\n  ${folder} can include ${above}, which lies above it")
  elseif(NOT err MATCHES "${above}")
    string(APPEND failures "\n  ${folder} including ${above} failed otherwise:\n${err}")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "The include roots do not follow the folders' layering:${failures}")
endif()
