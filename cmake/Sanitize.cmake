# Developer builds under sanitizers (scripts/sanitize): -DKESTRUNE_SANITIZE=address,undefined or
# -DKESTRUNE_SANITIZE=thread instruments every target, the stand-in C libraries included.
set(KESTRUNE_SANITIZE "" CACHE STRING
    "Sanitizers for every target (address,undefined or thread); empty for none")

if(KESTRUNE_SANITIZE)
  if(NOT KESTRUNE_SANITIZE MATCHES "^(address,undefined|undefined,address|address|undefined|thread)$")
    message(FATAL_ERROR "KESTRUNE_SANITIZE: address,undefined or thread, not ${KESTRUNE_SANITIZE}")
  endif()
  # g++ 12 warns of maybe-uninitialized variant members under the sanitizers' instrumentation
  # where the ordinary build sees none; the sanitizers themselves are the check that counts here.
  add_compile_options(-fsanitize=${KESTRUNE_SANITIZE} -fno-omit-frame-pointer
                      -Wno-maybe-uninitialized)
  if(KESTRUNE_SANITIZE MATCHES "undefined")
    # Undefined behaviour stops the process, so a report cannot scroll by in a passing test.
    # The vptr check is off: fmt's buffers are built from its headers here and grown inside the
    # uninstrumented libfmt.so, whose type information the check cannot match, so it reports
    # correct calls (seen when a diagnostic is formatted while descriptors have run out).
    add_compile_options(-fno-sanitize-recover=all -fno-sanitize=vptr)
  endif()
  add_link_options(-fsanitize=${KESTRUNE_SANITIZE})
  set(KESTRUNE_SANITIZE_LOG_DIR "${CMAKE_BINARY_DIR}/sanitize-logs" CACHE PATH
      "Where the sanitizers of a sanitizer build write their reports")
endif()

# Gives every executable that links `target` the sanitizers' default options (a no-op in an
# ordinary build).
function(kestrune_sanitize_options target)
  if(NOT KESTRUNE_SANITIZE)
    return()
  endif()
  set(KESTRUNE_SANITIZE_SUPPRESSIONS ${CMAKE_SOURCE_DIR}/cmake/sanitize)
  set(source ${CMAKE_BINARY_DIR}/generated/sanitize_default_options.c)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/sanitize/default_options.c.in ${source} @ONLY)
  target_sources(${target} INTERFACE ${source})
endfunction()
