# The areas of src/ as libraries of their own.
#   orlane_area(NAME [AREA ...] [SOURCES file ...] [EXCLUDE file ...])
# makes orlane_NAME from src/NAME/**/*.cpp (less EXCLUDE, plus SOURCES), linked to the areas it may
# use, and records them for orlane_check_layers(), which fails the build when a file of an area
# includes a header of an area it may not use.
find_package(Python3 REQUIRED COMPONENTS Interpreter)

set(ORLANE_AREA_LIBRARIES "")
set(ORLANE_LAYER_RULES "")

function(orlane_area name)
  cmake_parse_arguments(PARSE_ARGV 1 AREA "" "" "SOURCES;EXCLUDE")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${name}/*.cpp)
  if(AREA_EXCLUDE)
    list(REMOVE_ITEM sources ${AREA_EXCLUDE})
  endif()
  add_library(orlane_${name} STATIC ${sources} ${AREA_SOURCES})
  target_include_directories(orlane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_compile_options(orlane_${name} PRIVATE ${ORLANE_WARNINGS})
  target_link_libraries(orlane_${name} PUBLIC
    Boost::headers Boost::json Boost::url PostgreSQL::PostgreSQL
    OpenSSL::SSL OpenSSL::Crypto CURL::libcurl Threads::Threads ZLIB::ZLIB)
  set(uses "")
  foreach(area IN LISTS AREA_UNPARSED_ARGUMENTS)
    target_link_libraries(orlane_${name} PUBLIC orlane_${area})
    string(APPEND uses ",${area}")
  endforeach()
  add_dependencies(orlane_${name} orlane_layers)
  # Highest layer first, so that a static library comes before the ones it uses on the link line.
  set(ORLANE_AREA_LIBRARIES orlane_${name} ${ORLANE_AREA_LIBRARIES} PARENT_SCOPE)
  set(ORLANE_LAYER_RULES ${ORLANE_LAYER_RULES} "${name}=${uses}" PARENT_SCOPE)
endfunction()

function(orlane_check_layers)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/*.h ${CMAKE_SOURCE_DIR}/src/*.cpp)
  set(stamp ${CMAKE_BINARY_DIR}/layers.checked)
  add_custom_command(OUTPUT ${stamp}
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py ${CMAKE_SOURCE_DIR}/src ${stamp}
            ${ORLANE_LAYER_RULES}
    DEPENDS ${files} ${CMAKE_SOURCE_DIR}/cmake/check_layers.py
    COMMENT "Checking that each area of src/ includes only the areas it may use")
  add_custom_target(orlane_layers DEPENDS ${stamp})
endfunction()
