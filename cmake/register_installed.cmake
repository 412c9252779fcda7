# Install step: the installed regsvr registers the installed kit, in the
# registry that the installing user's programs read (AUTOMATION_REGISTRY when
# set, else the per-user registry; an installed runtime has no registry of
# its own). `regsvr -u` undoes it. A staged install (DESTDIR) is not where
# the kit will run, so there it only says what to run once the files are in
# place. Set by the install before this runs: svckit_regsvr, svckit_kit,
# relative to the prefix.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(regsvr "${prefix}/${svckit_regsvr}")
set(kit "${prefix}/${svckit_kit}")
if(NOT "$ENV{DESTDIR}" STREQUAL "")
  message(STATUS "Staged install (DESTDIR): the kit is not registered; where it is deployed, "
                 "run: ${regsvr} ${kit}")
  return()
endif()
execute_process(COMMAND "${regsvr}" "${kit}" RESULT_VARIABLE result OUTPUT_VARIABLE said
                ERROR_VARIABLE complaint)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "The kit is installed but not registered (regsvr exit ${result}):\n"
                      "${complaint}Register it with: ${regsvr} ${kit}")
endif()
string(STRIP "${said}" said)
message(STATUS "${said}")
