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
  nlohmann_json::nlohmann_json fmt::fmt OpenSSL::SSL OpenSSL::Crypto CURL::libcurl
  PkgConfig::TOMLPP PkgConfig::UTF8PROC Threads::Threads ${CMAKE_DL_LIBS})
