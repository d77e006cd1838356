# The web UI: built by Vite into the build tree, then brotli-compressed and embedded with a SHA-256
# per file (the page's script hashes); the third-party notices (cmake/notices.cmake) become one of
# its chunks. Without node_modules (or with BC_BUILD_WEBUI=OFF) a small built-in page is embedded
# instead, so the program always builds.
set(BC_GEN ${CMAKE_BINARY_DIR}/generated)
file(MAKE_DIRECTORY ${BC_GEN})
set(BC_WEBUI_DIR ${CMAKE_SOURCE_DIR}/webui)
set(BC_WEBUI_CPP ${BC_GEN}/webui_assets.cpp)

if(BC_BUILD_WEBUI AND EXISTS ${BC_WEBUI_DIR}/package.json AND EXISTS ${BC_WEBUI_DIR}/node_modules)
  find_program(BC_NPM npm REQUIRED)
  set(BC_WEBUI_OUT ${CMAKE_BINARY_DIR}/webui-dist)
  file(GLOB_RECURSE BC_WEBUI_INPUTS CONFIGURE_DEPENDS ${BC_WEBUI_DIR}/src/* ${BC_WEBUI_DIR}/public/*)
  foreach(f index.html package.json package-lock.json vite.config.ts tsconfig.json)
    if(EXISTS ${BC_WEBUI_DIR}/${f})
      list(APPEND BC_WEBUI_INPUTS ${BC_WEBUI_DIR}/${f})
    endif()
  endforeach()
  if(NOT BC_NODE)
    message(FATAL_ERROR "node not found: the web UI's third-party notices cannot be collected")
  endif()
  # Each build tree gets its own output folder, so parallel build trees never race.
  add_custom_command(
    OUTPUT ${BC_WEBUI_CPP}
    COMMAND ${CMAKE_COMMAND} -E env BC_THIRD_PARTY_NOTICES=${BC_NOTICES_TXT}
            ${BC_NPM} run --silent build -- --outDir ${BC_WEBUI_OUT} --emptyOutDir --logLevel warn
    COMMAND bc-embed ${BC_WEBUI_CPP} bc::webui --brotli --sha256 ${BC_WEBUI_OUT} ${BC_WEBUI_OUT}
    WORKING_DIRECTORY ${BC_WEBUI_DIR}
    DEPENDS bc-embed ${BC_WEBUI_INPUTS} ${BC_NOTICES_TXT}
    COMMENT "Building and embedding the web UI"
    VERBATIM)
else()
  set(BC_WEBUI_FALLBACK ${CMAKE_SOURCE_DIR}/cmake/webui-fallback)
  file(GLOB_RECURSE BC_WEBUI_INPUTS CONFIGURE_DEPENDS ${BC_WEBUI_FALLBACK}/*)
  add_custom_command(
    OUTPUT ${BC_WEBUI_CPP}
    COMMAND bc-embed ${BC_WEBUI_CPP} bc::webui --brotli --sha256 ${BC_WEBUI_FALLBACK} ${BC_WEBUI_FALLBACK}
    DEPENDS bc-embed ${BC_WEBUI_INPUTS}
    COMMENT "Embedding the built-in fallback page (web UI not built)"
    VERBATIM)
endif()

# The asset table joins the desktop program only, so headless targets never wait for the web UI
# build. The serving logic is plain C++ in the core library; its unit test over the real table
# links the shell library (deferred: the targets are defined after this file is read).
set(BC_GENERATED_ASSETS ${BC_WEBUI_CPP})
cmake_language(DEFER CALL bc_link_asset_test)
function(bc_link_asset_test)
  if(TARGET unit_assets_test)
    target_link_libraries(unit_assets_test PRIVATE bc_shell)
  endif()
endfunction()
