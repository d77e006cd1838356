# Read by cmake/fuzz.cmake once bc_core is defined. One program per fuzz/<name>.cpp: a libFuzzer
# program (BC_FUZZ) or its replay (the ordinary build: a unit test over fuzz/corpus/<name>/ and
# fuzz/regressions/<name>/). A new target needs nothing here: its file and its folders suffice,
# unless it reads bytes with code outside the instrumented sources below.
set(BC_FUZZ_DIR ${CMAKE_SOURCE_DIR}/fuzz)
file(GLOB BC_FUZZ_SOURCES CONFIGURE_DEPENDS ${BC_FUZZ_DIR}/*.cpp)
add_custom_target(fuzz_targets)

if(BC_FUZZ)
  # The parsers of outside bytes, compiled here with coverage instrumentation, ASan and UBSan;
  # the rest of the program comes from an ordinary build's core library (BC_FUZZ_CORE_LIBRARY,
  # which scripts/fuzz.sh builds), so the fuzz build compiles a few files, not the program.
  set(BC_FUZZ_CORE_LIBRARY "" CACHE FILEPATH "libbc_core.a of an ordinary build")
  if(NOT EXISTS "${BC_FUZZ_CORE_LIBRARY}")
    message(FATAL_ERROR "BC_FUZZ_CORE_LIBRARY must name an ordinary build's libbc_core.a (scripts/fuzz.sh)")
  endif()
  file(GLOB BC_FUZZ_INSTRUMENTED CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/src/sshkey/*.cpp
       ${CMAKE_SOURCE_DIR}/src/ssh/sftp/protocol.cpp ${CMAKE_SOURCE_DIR}/src/ssh/sftp/state_machine.cpp
       ${CMAKE_SOURCE_DIR}/src/ssh/sftp/error.cpp
       ${CMAKE_SOURCE_DIR}/src/ssh/forward/socks5.cpp
       ${CMAKE_SOURCE_DIR}/src/ssh/engine/probe.cpp ${CMAKE_SOURCE_DIR}/src/ssh/engine/agent.cpp
       ${CMAKE_SOURCE_DIR}/src/ssh/session/detect.cpp ${CMAKE_SOURCE_DIR}/src/ssh/session/hostkey.cpp
       ${CMAKE_SOURCE_DIR}/src/db/known_hosts.cpp
       ${CMAKE_SOURCE_DIR}/src/security/keyfile.cpp
       ${CMAKE_SOURCE_DIR}/src/commands/args.cpp
       ${CMAKE_SOURCE_DIR}/src/util/strict_json.cpp ${CMAKE_SOURCE_DIR}/src/util/hex.cpp
       ${CMAKE_SOURCE_DIR}/src/util/hlc.cpp ${CMAKE_SOURCE_DIR}/src/util/utf8.cpp
       ${CMAKE_SOURCE_DIR}/src/util/text.cpp ${CMAKE_SOURCE_DIR}/src/util/json_refusal.cpp
       ${CMAKE_SOURCE_DIR}/src/util/small_file.cpp
       ${CMAKE_SOURCE_DIR}/src/import/*.cpp ${CMAKE_SOURCE_DIR}/src/db/connection_types.cpp
        ${CMAKE_SOURCE_DIR}/src/net/protocol.cpp ${CMAKE_SOURCE_DIR}/src/net/relay_wire.cpp
        ${CMAKE_SOURCE_DIR}/src/net/mdns_codec.cpp ${CMAKE_SOURCE_DIR}/src/net/mdns.cpp
        ${CMAKE_SOURCE_DIR}/src/net/pairing_grant.cpp
       ${CMAKE_SOURCE_DIR}/src/updates/manifest.cpp ${CMAKE_SOURCE_DIR}/src/updates/minisign.cpp
       ${CMAKE_SOURCE_DIR}/src/updates/version.cpp)
  get_target_property(bc_core_libs bc_core LINK_LIBRARIES)
  add_library(bc_fuzz_parsers OBJECT ${BC_FUZZ_INSTRUMENTED})
  target_include_directories(bc_fuzz_parsers PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/generated)
  target_link_libraries(bc_fuzz_parsers PUBLIC ${bc_core_libs})
endif()

foreach(src ${BC_FUZZ_SOURCES})
  get_filename_component(name ${src} NAME_WE)
  # fuzz/<name>.cpp or fuzz/<name>_fuzz.cpp; its folders are named <name> either way.
  string(REGEX REPLACE "_fuzz$" "" name ${name})
  set(inputs ${BC_FUZZ_DIR}/corpus/${name} ${BC_FUZZ_DIR}/regressions/${name})
  if(BC_FUZZ)
    add_executable(fuzz_${name} ${src} $<TARGET_OBJECTS:bc_fuzz_parsers>)
    target_link_libraries(fuzz_${name} PRIVATE bc_fuzz_parsers ${BC_FUZZ_CORE_LIBRARY} ${bc_core_libs})
    target_include_directories(fuzz_${name} PRIVATE ${BC_FUZZ_DIR})
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(fuzz_${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz_targets fuzz_${name})
  else()
    add_executable(fuzz_${name}_replay ${src} ${BC_FUZZ_DIR}/support/replay_main.cpp)
    target_link_libraries(fuzz_${name}_replay PRIVATE bc_core)
    target_include_directories(fuzz_${name}_replay PRIVATE ${BC_FUZZ_DIR})
    set_target_properties(fuzz_${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
    add_dependencies(fuzz_targets fuzz_${name}_replay)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name}_replay ${inputs})
    set_tests_properties(fuzz_replay.${name} PROPERTIES LABELS unit TIMEOUT 300)
  endif()
endforeach()
