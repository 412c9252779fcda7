# Build step: the SDK's headers as a service author includes them, under
# svckit32/ (<svckit32/kit/svckit32.h>), so that a service's own kit/ or
# platform/ folder cannot stand in for them. Each keeps its place in the
# source tree below svckit32/, and its includes of the others are written
# <svckit32/...>, so the installed headers find one another whatever the
# service's include path holds; an include of a header of the project that
# the SDK does not carry is an error here rather than a broken install.
#   cmake -DSOURCE_DIR=... -DOUTPUT_DIR=... -DHEADERS=a.h;b.h -P sdk_headers.cmake
cmake_minimum_required(VERSION 3.20)
foreach(header IN LISTS HEADERS)
  file(READ ${SOURCE_DIR}/${header} text)
  string(REGEX MATCHALL "#include \"[^\"]+\"" includes "${text}")
  foreach(directive IN LISTS includes)
    string(REGEX REPLACE "#include \"([^\"]+)\"" "\\1" included "${directive}")
    if(included IN_LIST HEADERS)
      string(REPLACE "${directive}" "#include <svckit32/${included}>" text "${text}")
    else()
      message(FATAL_ERROR "${header} includes \"${included}\", which the SDK does not install")
    endif()
  endforeach()
  file(WRITE ${OUTPUT_DIR}/svckit32/${header} "${text}")
endforeach()
