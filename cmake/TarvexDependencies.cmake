# Every dependency comes from Debian 12 packages installed by scripts/bootstrap.sh.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED COMPONENTS url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(CURL REQUIRED)
find_package(ZLIB REQUIRED)
find_package(ICU 72 REQUIRED COMPONENTS uc i18n)
find_package(tomlplusplus 3.3 REQUIRED)

pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# WebKit's flags carry GModule's --export-dynamic, for programs whose GTK builder files name their
# own functions. No program here looks itself up by name, and exported, the desktop program's
# 17,000 symbols were 3.6 MB of name tables, most of them mapped for as long as it ran. The linker
# still exports what the linked libraries refer to (about 150 symbols).
get_target_property(tarvex_webkit_link_options PkgConfig::WEBKIT INTERFACE_LINK_OPTIONS)
list(REMOVE_ITEM tarvex_webkit_link_options -Wl,--export-dynamic)
set_target_properties(PkgConfig::WEBKIT PROPERTIES INTERFACE_LINK_OPTIONS "${tarvex_webkit_link_options}")
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(LIBMAGIC REQUIRED IMPORTED_TARGET libmagic)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

if(TARVEX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()
