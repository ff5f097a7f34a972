# Shared build settings for every component.
find_package(PkgConfig REQUIRED)
find_package(fmt REQUIRED)

set(DODIDOD_WARNINGS -Wall -Wextra -Wpedantic)
if(DODIDOD_WERROR)
  list(APPEND DODIDOD_WARNINGS -Werror)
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
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_compile_options(${name} PRIVATE ${DODIDOD_WARNINGS})
  set_target_properties(${name} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(ARG_DEPS)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  endif()
endfunction()
