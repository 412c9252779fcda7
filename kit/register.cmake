# Registers the built server; run by the build after each link. A registry
# that cannot be written is worth a warning, not a failed build: the tests use
# registries of their own, and `regsvr` can be run again by hand.
execute_process(COMMAND ${REGSVR} ${SERVER} RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(WARNING "${SERVER} is built but not registered (regsvr exit ${result}); "
                  "register it with: ${REGSVR} ${SERVER}")
endif()
