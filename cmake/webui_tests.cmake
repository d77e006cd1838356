# The web UI's pure-logic tests (Vitest) run as one ctest case. node_modules comes from
# `npm ci` in scripts/deps.sh; --no-install keeps the run offline and fails plainly if it is missing.
find_program(BC_NPX npx)
if(BC_NPX)
  enable_testing()
  add_test(NAME webui_vitest
    COMMAND ${BC_NPX} --no-install vitest run --reporter=dot
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/webui)
  set_tests_properties(webui_vitest PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "CI=true;NO_COLOR=1")
else()
  message(WARNING "npx not found: the web UI tests are not registered")
endif()
