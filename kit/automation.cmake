# SVCKIT32, the automation server (libsvckit32.so): class Clients behind its
# dual interface _Clients, its type library as data, and the Dll* entry
# points. Each build registers it into the build tree's own registry (or
# $AUTOMATION_REGISTRY when set), so a fresh tree creates Clients by class id
# with no manual step and leaves the per-user registry to installs.
# kitobject, the automation object and its type description, is a library of
# its own so that the fuzz targets drive the same object over a scripted
# environment.
add_library(kitobject STATIC clients_object.cpp type_library.cpp)
target_link_libraries(kitobject PUBLIC kitcore kitenv oleaut32)
add_library(svckit32 SHARED exports.cpp)
target_link_libraries(svckit32 PRIVATE kitobject)
set_target_properties(svckit32 PROPERTIES PREFIX "lib" OUTPUT_NAME svckit32)
# Only the entry points leave the library: the kit's own code, its static
# libraries included, stays private, so nothing in a program that loads it
# can take the place of the library's own functions or data.
set_target_properties(svckit32 kitobject PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                    VISIBILITY_INLINES_HIDDEN ON)
target_link_options(svckit32 PRIVATE -Wl,--exclude-libs,ALL)
add_dependencies(svckit32 regsvr)
add_custom_command(TARGET svckit32 POST_BUILD
  COMMAND ${CMAKE_COMMAND} -DREGSVR=$<TARGET_FILE:regsvr> -DSERVER=$<TARGET_FILE:svckit32>
          -P ${CMAKE_CURRENT_SOURCE_DIR}/register.cmake
  COMMENT "Registering libsvckit32.so"
  VERBATIM)
