# Shared build settings for every component.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

set(DODIDOD_WARNINGS -Wall -Wextra -Wpedantic)
# g++ 12 at -O3 reports std::string and std::vector copies inlined from
# libstdc++ as overlapping, out of bounds or reading past their source (GCC
# bugs 105329, 105651 and kin); those diagnostics are unusable there, so
# optimised builds with it go without them.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND DODIDOD_WARNINGS
    $<$<CONFIG:Release>:-Wno-restrict -Wno-array-bounds -Wno-stringop-overread>)
endif()
if(DODIDOD_WERROR)
  list(APPEND DODIDOD_WARNINGS -Werror)
endif()

if(DODIDOD_BUILD_FUZZ)
  # Instrument every library for coverage; the fuzz targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

if(DODIDOD_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# dodidod_component(<name> [DEPS <targets...>])
# A static library from <name>/src/**.cpp with public headers in <name>/include.
function(dodidod_component name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${DODIDOD_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()

# Third-party libraries, found once for every component (Debian packages).
find_package(Threads REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
find_package(ZLIB REQUIRED)
find_package(BZip2 REQUIRED)
find_package(CURL REQUIRED)
find_package(PostgreSQL QUIET)
pkg_check_modules(XXHASH REQUIRED IMPORTED_TARGET libxxhash)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(LZMA REQUIRED IMPORTED_TARGET liblzma)
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
pkg_check_modules(LIBYAML REQUIRED IMPORTED_TARGET yaml-0.1)
pkg_check_modules(CARES REQUIRED IMPORTED_TARGET libcares)
pkg_check_modules(LIBIDN2 REQUIRED IMPORTED_TARGET libidn2)

# Links the listed targets that exist; components that appear later in the
# dependency order are simply not linked until they are built.
function(dodidod_link_existing name)
  if(NOT TARGET ${name})
    return()
  endif()
  get_target_property(type ${name} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "EXECUTABLE")
    set(scope PRIVATE)
  endif()
  foreach(dep ${ARGN})
    if(TARGET ${dep})
      target_link_libraries(${name} ${scope} ${dep})
    endif()
  endforeach()
endfunction()
