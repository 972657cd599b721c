# Embeds every file under data/ into the library as a byte array, reachable through
# base/embedded.hpp as kestrune::embedded::file("relative/path").
file(GLOB_RECURSE KESTRUNE_DATA_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/data/*)
set(_embed_out ${CMAKE_BINARY_DIR}/generated/embedded_data.cpp)
add_custom_command(
  OUTPUT ${_embed_out}
  COMMAND ${CMAKE_COMMAND} -DDATA_DIR=${CMAKE_SOURCE_DIR}/data -DOUT=${_embed_out}
          -P ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
  DEPENDS ${KESTRUNE_DATA_FILES} ${CMAKE_SOURCE_DIR}/cmake/EmbedGenerate.cmake
  COMMENT "Embedding data files"
  VERBATIM)
target_sources(kestrune_lib PRIVATE ${_embed_out})
