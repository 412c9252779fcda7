# Configures the two-layer tree of guard/ as it should be (it must configure)
# and broken in each way the layering refuses (each must fail, saying why).
#   cmake -DSOURCE_DIR=... -DWORK=... -DCXX=... -P check_guard.cmake
cmake_minimum_required(VERSION 3.20)
set(cases
    "none|"
    "source-root|low: INTERFACE_INCLUDE_DIRECTORIES has ${SOURCE_DIR}/tests/layering/guard"
    "build-interface|low: INTERFACE_INCLUDE_DIRECTORIES has ${SOURCE_DIR}/tests/layering/guard/low"
    "no-layer|high: ${SOURCE_DIR}/tests/layering/guard/high names no layer"
    "unknown-layer|svckit_layer(nowhere): not a layer"
    "uses-higher|svckit_define_layer(high): higher is not a layer defined before it")
file(REMOVE_RECURSE ${WORK})
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 break)
  list(GET parts 1 expected)
  set(build ${WORK}/${break}-build)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/layering/guard -B ${build}
                          -DSVCKIT_SOURCE_DIR=${SOURCE_DIR} -DCMAKE_CXX_COMPILER=${CXX}
                          -DBREAK=${break}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE said)
  string(REGEX REPLACE "[ \n]+" " " flat "${said}")
  if(break STREQUAL "none")
    if(NOT result EQUAL 0)
      message(FATAL_ERROR "the tree as it should be does not configure:\n${said}")
    endif()
    message(STATUS "ok: the tree as it should be configures")
  elseif(result EQUAL 0)
    message(FATAL_ERROR "the tree with ${break} configures")
  else()
    string(FIND "${flat}" "${expected}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "the tree with ${break} fails, but without \"${expected}\":\n${said}")
    endif()
    message(STATUS "ok: the tree with ${break} is refused: ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
