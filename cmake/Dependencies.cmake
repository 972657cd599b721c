# Every dependency comes from Debian packages; nothing is downloaded at build time.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(fmt REQUIRED)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)

add_library(kestrune_deps INTERFACE)
target_link_libraries(kestrune_deps INTERFACE
  nlohmann_json::nlohmann_json fmt::fmt PkgConfig::UTF8PROC Threads::Threads
  ${CMAKE_DL_LIBS})
# libcurl and OpenSSL are opened at run time by the few operations that need them (downloads,
# SHA-256), so only their headers are used here: linking them would load some thirty libraries
# into every process start.
foreach(lib IN ITEMS CURL::libcurl OpenSSL::SSL OpenSSL::Crypto)
  target_include_directories(kestrune_deps SYSTEM INTERFACE
    $<TARGET_PROPERTY:${lib},INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(kestrune_deps INTERFACE
    $<TARGET_PROPERTY:${lib},INTERFACE_COMPILE_DEFINITIONS>)
endforeach()
# toml++ is compiled header-only into the one file that reads TOML, so only its headers are used:
# its packaged shared library would otherwise stay linked wherever --as-needed does not drop it
# (sanitizer builds).
target_include_directories(kestrune_deps SYSTEM INTERFACE ${TOMLPP_INCLUDE_DIRS})
