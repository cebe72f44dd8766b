# Installs the build into a fresh prefix as the README says (stripped) and
# checks that both programs land in its bin/ without debug information, and
# that the installed palix finds the installed agent beside itself.
#   cmake -DBUILD_DIR=... -DPREFIX=... -P install_check.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --strip --prefix "${PREFIX}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed:\n${output}")
endif()

file(GLOB_RECURSE installed RELATIVE "${PREFIX}" "${PREFIX}/*")
list(SORT installed)
if(NOT installed STREQUAL "bin/palix;bin/palix-agent")
  message(FATAL_ERROR "installed files: ${installed}; expected bin/palix and bin/palix-agent")
endif()

foreach(program palix palix-agent)
  execute_process(COMMAND readelf -S "${PREFIX}/bin/${program}" RESULT_VARIABLE result OUTPUT_VARIABLE sections)
  if(NOT result EQUAL 0 OR sections MATCHES "\\.debug_|\\.symtab")
    message(FATAL_ERROR "the installed ${program} is not stripped (readelf status ${result})")
  endif()
endforeach()

# The doctor looks for the agent the way palix starts it: beside its own executable,
# with CORVANE_AGENT_BIN unset.
file(MAKE_DIRECTORY "${PREFIX}/home")
execute_process(
  COMMAND "${CMAKE_COMMAND}" -E env --unset=CORVANE_AGENT_BIN "HOME=${PREFIX}/home" "${PREFIX}/bin/palix" doctor
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE errors)
if(NOT result EQUAL 0 OR NOT output MATCHES "PASS +Agent sidecar +agent executable found")
  message(FATAL_ERROR "the installed palix did not find its agent (status ${result}):\n${output}${errors}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
