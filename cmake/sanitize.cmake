# BC_SANITIZE=address,undefined or BC_SANITIZE=thread: the whole build under those sanitizers, in
# a build directory of its own (scripts/sanitize.sh builds and runs them).
set(BC_SANITIZE "" CACHE STRING "Sanitizers for the whole build: address,undefined or thread")
if(BC_SANITIZE)
  if(NOT BC_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "BC_SANITIZE must be address,undefined or thread, not ${BC_SANITIZE}")
  endif()
  add_compile_options(-fsanitize=${BC_SANITIZE} -fno-omit-frame-pointer)
  if(BC_SANITIZE MATCHES "undefined")
    add_compile_options(-fno-sanitize-recover=undefined)
  endif()
  add_link_options(-fsanitize=${BC_SANITIZE})
  add_compile_definitions(BC_SANITIZE="${BC_SANITIZE}")
endif()
