# The install: what a service author builds on (the kit, the automation
# runtime, the message loop and the socket layer, their headers, a CMake
# package and a pkg-config file), the host libraries the kit loads, regsvr
# and kittest; and the kit's registration, as the last install step.
#
#   <prefix>/bin/                    kittest, regsvr
#   <prefix>/lib/                    libsvckit32.so.1 and the platform libraries
#   <prefix>/include/svckit32/       kit/{svckit32,notifications}.h,
#                                    platform/{automation,windows,sockets}/*.h,
#                                    service/service.h (the service layer),
#                                    included as <svckit32/kit/svckit32.h>
#   <prefix>/lib/cmake/SvcKit32/     SvcKit32Config.cmake, its version file, the targets
#   <prefix>/lib/pkgconfig/          svckit32.pc, svckit32-service.pc
#   <prefix>/share/doc/svckit32/     README.md, its picture and the pages it links to,
#                                    in their places in the source tree; python/examples
#   <prefix>/lib/python3/site-packages/svckit32/   the Python package
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A service includes the SDK as <svckit32/...>, the headers in their places
# in the source tree below svckit32/, with <prefix>/include the include root:
# a folder of the service's own named kit/ or platform/ then stands for
# nothing of the SDK. The build writes them so (cmake/sdk_headers.cmake),
# their includes of one another too, into build/sdk/include, which the
# targets below give the build tree's users and the install copies.
set(svckit_sdk_headers kit/svckit32.h kit/notifications.h platform/automation/oleauto.h
                       platform/windows/windows.h platform/sockets/winsock.h service/service.h)
set(svckit_sdk_root ${SVCKIT_SDK_INCLUDE})
set(svckit_sdk_outputs ${svckit_sdk_headers})
list(TRANSFORM svckit_sdk_outputs PREPEND ${svckit_sdk_root}/svckit32/)
set(svckit_sdk_inputs ${svckit_sdk_headers})
list(TRANSFORM svckit_sdk_inputs PREPEND ${PROJECT_SOURCE_DIR}/)
string(REPLACE ";" "\\;" svckit_sdk_list "${svckit_sdk_headers}")
add_custom_command(
  OUTPUT ${svckit_sdk_outputs}
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUTPUT_DIR=${svckit_sdk_root}
          -DHEADERS=${svckit_sdk_list} -P ${PROJECT_SOURCE_DIR}/cmake/sdk_headers.cmake
  DEPENDS ${svckit_sdk_inputs} ${PROJECT_SOURCE_DIR}/cmake/sdk_headers.cmake
  COMMENT "Writing the SDK's headers as <svckit32/...>"
  VERBATIM)
add_custom_target(sdk_headers ALL DEPENDS ${svckit_sdk_outputs})
set(svckit_include_dir ${CMAKE_INSTALL_INCLUDEDIR}/svckit32)
set(svckit_include_roots ${CMAKE_INSTALL_INCLUDEDIR})

# Libraries that programs link carry the kit's version in their SONAME. The
# host libraries do not: the kit and kittest load them by their plain names,
# as the host ships them.
foreach(library oleaut32 user32 wsock32 mxhost svckit32 service_layer)
  set_target_properties(${library} PROPERTIES VERSION ${PROJECT_VERSION}
                                              SOVERSION ${PROJECT_VERSION_MAJOR})
endforeach()

# Installed programs find the libraries in the library directory; libraries
# find each other beside themselves (the default, $ORIGIN).
file(RELATIVE_PATH bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
set_target_properties(kittest regsvr PROPERTIES INSTALL_RPATH "$ORIGIN/${bin_to_lib}")

# What a service links: the kit's interface and everything it is used with.
add_library(svckit32_service INTERFACE)
target_include_directories(svckit32_service INTERFACE "$<BUILD_INTERFACE:${svckit_sdk_root}>"
                                                     "$<INSTALL_INTERFACE:${svckit_include_roots}>")
target_link_libraries(svckit32_service INTERFACE oleaut32 user32 wsock32)
target_compile_features(svckit32_service INTERFACE cxx_std_17)
set_target_properties(svckit32_service PROPERTIES EXPORT_NAME Service)
set_target_properties(svckit32 PROPERTIES EXPORT_NAME svckit32)
foreach(target oleaut32 user32 wsock32)
  target_include_directories(${target} INTERFACE "$<INSTALL_INTERFACE:${svckit_include_roots}>")
endforeach()

# A service author's own automation server must stay unloadable as well
# (CoFreeUnusedLibraries): the inline IIDs of oleauto.h would otherwise make
# GCC mark it unique and pin it; the project sets this for itself at the top.
target_compile_options(oleaut32 INTERFACE "$<INSTALL_INTERFACE:$<$<CXX_COMPILER_ID:GNU>:-fno-gnu-unique>>")

# The service layer above the kit: its one header, nothing of the kit's types.
target_include_directories(service_layer INTERFACE "$<BUILD_INTERFACE:${svckit_sdk_root}>"
                                                  "$<INSTALL_INTERFACE:${svckit_include_roots}>")
add_dependencies(service_layer sdk_headers)

install(TARGETS svckit32_service oleaut32 user32 wsock32 svckit32 regsvr service_layer
  EXPORT SvcKit32Targets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS mxhost mxdrm32 mxvb mxsrv LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(TARGETS kittest RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(header IN LISTS svckit_sdk_headers)
  get_filename_component(dir ${header} DIRECTORY)
  install(FILES ${svckit_sdk_root}/svckit32/${header} DESTINATION ${svckit_include_dir}/${dir})
endforeach()

set(package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/SvcKit32)
install(EXPORT SvcKit32Targets NAMESPACE SvcKit32:: DESTINATION ${package_dir})
configure_package_config_file(cmake/SvcKit32Config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/SvcKit32Config.cmake INSTALL_DESTINATION ${package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/SvcKit32ConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/SvcKit32Config.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/SvcKit32ConfigVersion.cmake
        DESTINATION ${package_dir})

# The .pc file finds the prefix from its own place, so that
# `cmake --install --prefix DIR` needs no configure for DIR.
set(pc_dir ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH pc_to_prefix ${CMAKE_INSTALL_PREFIX}/${pc_dir} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" pc_to_prefix "${pc_to_prefix}")
configure_file(cmake/svckit32.pc.in ${CMAKE_CURRENT_BINARY_DIR}/svckit32.pc @ONLY)
configure_file(cmake/svckit32-service.pc.in ${CMAKE_CURRENT_BINARY_DIR}/svckit32-service.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/svckit32.pc ${CMAKE_CURRENT_BINARY_DIR}/svckit32-service.pc
        DESTINATION ${pc_dir})

install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES docs/kittest-window.png docs/first-service.md docs/host-configuration.md docs/limits.md
              docs/reference.md docs/registry.md docs/sdk.md docs/testing.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)
# The README's other pages sit beside what they describe; they keep those
# places so that its links, and theirs, resolve in the install as well.
install(FILES bench/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/bench)
install(FILES tests/fault/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tests/fault)
install(FILES tests/fuzz/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR}/tests/fuzz)

# The Python package (python/svckit32): plain Python over the runtime's C
# entry points, so one copy serves every interpreter. It finds the libraries
# from its own place (_install.py, written here), and needs only its
# directory on PYTHONPATH; the install says which directory that is.
set(python_dir ${CMAKE_INSTALL_LIBDIR}/python3/site-packages)
file(RELATIVE_PATH python_to_lib ${CMAKE_INSTALL_PREFIX}/${python_dir}/svckit32
     ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR})
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/python/_install.py
"\"\"\"Written by the install: where the kit's libraries are, from this package.\"\"\"\n\
LIBDIR_FROM_PACKAGE = \"${python_to_lib}\"\n")
install(DIRECTORY python/svckit32 DESTINATION ${python_dir}
        FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/python/_install.py DESTINATION ${python_dir}/svckit32)
install(PROGRAMS python/examples/kittest.py python/examples/chat.py
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/python/examples)
install(CODE "get_filename_component(svckit_prefix \"\${CMAKE_INSTALL_PREFIX}\" ABSOLUTE)
message(STATUS \"Python: import svckit32 with PYTHONPATH=\${svckit_prefix}/${python_dir}\")")

# Last: register the installed kit with the installed regsvr.
install(CODE "set(svckit_regsvr \"${CMAKE_INSTALL_BINDIR}/$<TARGET_FILE_NAME:regsvr>\")
set(svckit_kit \"${CMAKE_INSTALL_LIBDIR}/$<TARGET_SONAME_FILE_NAME:svckit32>\")")
install(SCRIPT cmake/register_installed.cmake)
