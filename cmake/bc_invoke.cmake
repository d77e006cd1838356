# The headless command runner, at build/tools/bc-invoke: the program's start-up without a window.
add_executable(bc-invoke ${CMAKE_SOURCE_DIR}/tools/bc_invoke.cpp)
set_target_properties(bc-invoke PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
# bc_core is defined after this file is read.
cmake_language(DEFER CALL target_link_libraries bc-invoke PRIVATE bc_core)
