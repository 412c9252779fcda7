# Compiles misuse.cpp as it stands (it must compile, so the header and the
# flags are right) and with each MISUSE value (each must fail).
#   cmake -DCXX=... -DINCLUDE=... -DSOURCE=... -DCASES=N -P check.cmake
execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DMISUSE=0 ${SOURCE}
                RESULT_VARIABLE result ERROR_VARIABLE said)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the correct use does not compile:\n${said}")
endif()
foreach(misuse RANGE 1 ${CASES})
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${INCLUDE} -DMISUSE=${misuse} ${SOURCE}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
  if(result EQUAL 0)
    message(FATAL_ERROR "misuse ${misuse} of misuse.cpp compiles")
  endif()
endforeach()
