# The third-party notices the web UI shows: generated at build time from the license files of the
# npm packages the UI bundles and the copyright files of the Debian packages behind the native
# libraries (linked ones, and the header-only ones compiled in). cmake/webui.cmake embeds them.
set(BC_GEN ${CMAKE_BINARY_DIR}/generated)
set(BC_NOTICES_TXT ${BC_GEN}/THIRD-PARTY-NOTICES.txt)

find_program(BC_NODE node)
find_file(BC_ASIO_HEADER asio.hpp)
find_file(BC_JSON_HEADER nlohmann/json.hpp)

# Everything pkg-config tells the program to link, plus the libraries found as CMake packages.
set(BC_NOTICE_FILES ${BC_ASIO_HEADER} ${BC_JSON_HEADER} $<TARGET_FILE:spdlog::spdlog>)
if(TARGET fmt::fmt)
  list(APPEND BC_NOTICE_FILES $<TARGET_FILE:fmt::fmt>)
endif()
foreach(prefix SQLITE3 SODIUM GNUTLS LIBSSH NGTCP2 LIBSECRET CURL BROTLI ICU GTK)
  list(APPEND BC_NOTICE_FILES ${${prefix}_LINK_LIBRARIES})
endforeach()
list(REMOVE_DUPLICATES BC_NOTICE_FILES)
set(BC_DPKG_STATUS)
if(EXISTS /var/lib/dpkg/status)
  set(BC_DPKG_STATUS /var/lib/dpkg/status)
endif()

add_custom_command(
  OUTPUT ${BC_NOTICES_TXT}
  COMMAND ${BC_NODE} ${CMAKE_SOURCE_DIR}/scripts/third-party-notices.mjs ${BC_NOTICES_TXT} ${CMAKE_SOURCE_DIR}/webui
          ${BC_NOTICE_FILES}
  # dpkg's status changes with every package installed: the text is only rewritten when it differs.
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/third-party-notices.mjs ${CMAKE_SOURCE_DIR}/webui/package-lock.json
          ${BC_DPKG_STATUS}
  COMMENT "Collecting the third-party notices"
  VERBATIM)

# The generator on a small fixture of its own (npm packages and real Debian packages).
enable_testing()
add_test(NAME third_party_notices COMMAND bash ${CMAKE_SOURCE_DIR}/tests/unit/third_party_notices_test.sh)
set_tests_properties(third_party_notices PROPERTIES LABELS unit TIMEOUT 120)
