# The handheld's CPU, 32-bit little-endian MIPS, through Debian's cross compiler and user-mode
# emulator (tools/packages/handheld.txt). When they are there, the normal build also makes:
# - build/handheld/earbench-main-RELEASE.o: a release's module compiled for the handheld as its
#   loader takes it (MIPS32, no position-independent code, no abicalls, no small-data section);
# - build/handheld/programs/bin/: the headless programs built for that CPU from the same sources
#   (cmake/mipsel.cmake, without SDL), which the tests run under the emulator.
# Sanitized builds and the cross build itself skip all this.
set(HANDHELD_BUILD OFF)
if(CMAKE_CROSSCOMPILING OR SANITIZE)
  return()
endif()
find_program(HANDHELD_CXX mipsel-linux-gnu-g++)
find_program(HANDHELD_NM mipsel-linux-gnu-nm)
find_program(HANDHELD_OBJDUMP mipsel-linux-gnu-objdump)
find_program(HANDHELD_READELF mipsel-linux-gnu-readelf)
find_program(HANDHELD_EMULATOR qemu-mipsel)
if(NOT HANDHELD_CXX OR NOT HANDHELD_NM OR NOT HANDHELD_OBJDUMP OR NOT HANDHELD_READELF OR NOT HANDHELD_EMULATOR)
  message(STATUS "No MIPS cross compiler or emulator (tools/setup.sh installs them): no handheld build")
  return()
endif()
set(HANDHELD_BUILD ON)
set(HANDHELD_DIR ${CMAKE_BINARY_DIR}/handheld)
set(HANDHELD_PROGRAM_DIR ${HANDHELD_DIR}/programs/bin)

# A release's module for the handheld: OUTPUT (a file name in build/handheld) from SOURCE with the
# module's own flags (the arguments after SOURCE), under the custom target TARGET.
function(add_handheld_module target output source)
  set(object ${HANDHELD_DIR}/${output})
  add_custom_command(OUTPUT ${object}
    COMMAND ${HANDHELD_CXX} -std=gnu++17 -O2 -Wall -Wextra -march=mips32 -mno-abicalls -fno-pic -G0 ${ARGN}
      -I${PROJECT_SOURCE_DIR}/platform/handheld -MD -MF ${object}.d -c ${CMAKE_CURRENT_SOURCE_DIR}/${source} -o ${object}
    DEPENDS ${source}
    DEPFILE ${object}.d
    COMMENT "Building the handheld's ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${object})
endfunction()

# The cross build runs only when something it may read has changed: the top CMakeLists.txt and
# every file of the source tree's folders but the tests, the documents and the build trees, and the
# probe of the handheld's tests.
file(GLOB handheld_source_entries LIST_DIRECTORIES true ${PROJECT_SOURCE_DIR}/*)
set(handheld_source_globs ${PROJECT_SOURCE_DIR}/CMakeLists.txt ${PROJECT_SOURCE_DIR}/tests/handheld/schedule_probe.cpp)
foreach(entry ${handheld_source_entries})
  get_filename_component(name ${entry} NAME)
  if(IS_DIRECTORY ${entry} AND NOT name MATCHES "^(\\.|build)" AND NOT name STREQUAL "tests" AND NOT name STREQUAL "docs")
    list(APPEND handheld_source_globs ${entry}/*)
  endif()
endforeach()
file(GLOB_RECURSE handheld_sources CONFIGURE_DEPENDS ${handheld_source_globs})

include(ExternalProject)
ExternalProject_Add(handheld_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${HANDHELD_DIR}/programs
  CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/mipsel.cmake -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
    -DEARBENCH_SDL=OFF -DEARBENCH_TESTS=OFF -DEARBENCH_BENCHMARKS=OFF -DEARBENCH_TOOLS=OFF
    -DEARBENCH_HANDHELD_PROBE=${EARBENCH_TESTS}
  INSTALL_COMMAND "")
ExternalProject_Add_StepDependencies(handheld_programs build ${handheld_sources})
