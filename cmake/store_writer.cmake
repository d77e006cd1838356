# The store writer that the crash-safety test kills at random points, at build/tools/bc-store-writer.
add_executable(bc-store-writer ${CMAKE_SOURCE_DIR}/tools/store_writer.cpp)
set_target_properties(bc-store-writer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tools)
# bc_core is defined after this file is read.
cmake_language(DEFER CALL target_link_libraries bc-store-writer PRIVATE bc_core)
