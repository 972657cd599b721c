# ninja (1.11, Debian's) reads a compiler's dependency file only up to the first ' " & * ; < > ? ^
# ` | or tab of a path. In a checkout whose path holds one, every object would depend on files
# that do not exist, and every build would compile everything again. There, each compile runs
# through cmake/relative-depfile, which rewrites the paths under the build and the source
# directories relative to the build directory, where ninja runs them; CMake's own paths, and
# everything the build records, stay as they are. Included before any target is defined, since a
# target takes its compiler launcher when it is made.
set(_ninja_stops "['\"&*;<>?^`|\t]")
if(CMAKE_GENERATOR MATCHES "Ninja" AND
   (CMAKE_SOURCE_DIR MATCHES "${_ninja_stops}" OR CMAKE_BINARY_DIR MATCHES "${_ninja_stops}"))
  # From where ninja runs, as the kernel resolves "..": through the directories' real paths.
  file(REAL_PATH "${CMAKE_SOURCE_DIR}" _real_source)
  file(REAL_PATH "${CMAKE_BINARY_DIR}" _real_build)
  file(RELATIVE_PATH _source_from_build "${_real_build}" "${_real_source}")
  string(REGEX REPLACE "/$" "" _source_from_build "${_source_from_build}")
  if(_source_from_build STREQUAL "")
    set(_source_from_build .)
  endif()
  if(_source_from_build MATCHES "${_ninja_stops}")
    message(WARNING "The path from the build directory to the source directory holds a character "
                    "that ninja's reader of dependency files stops at, so every build compiles "
                    "everything again: keep the build directory inside the source directory, as "
                    "build/ is.")
  else()
    foreach(lang C CXX)
      # The build directory's own paths first: it may lie inside the source directory.
      set(CMAKE_${lang}_COMPILER_LAUNCHER
          ${CMAKE_SOURCE_DIR}/cmake/relative-depfile
          ${CMAKE_BINARY_DIR} . ${CMAKE_SOURCE_DIR} ${_source_from_build} --
          $CACHE{CMAKE_${lang}_COMPILER_LAUNCHER})
    endforeach()
  endif()
endif()
