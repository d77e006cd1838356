# The formatting check runs with the unit tests: C++ against .clang-format, the web UI's
# TypeScript against webui/.prettierrc. `bash scripts/format.sh` fixes what it reports.
enable_testing()
add_test(NAME format_check COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/format.sh --check)
add_test(NAME format_script COMMAND bash ${CMAKE_SOURCE_DIR}/tests/unit/format_script_test.sh)
set_tests_properties(format_check format_script PROPERTIES LABELS unit TIMEOUT 300)
