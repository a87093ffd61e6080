# The programs for a web browser, through Debian's emscripten (tools/packages/web.txt). When em++
# and node are there, the normal build also makes build/web/: the page (index.html, page.js,
# worklet.js) and each program as WebAssembly (earbench, earbench-2.3, pairtrial: .js, .wasm and
# .worker.js), from the same sources, in a sub-build (build/web-build) that runs only the steps
# whose sources changed. earbench-serve serves build/web/. Sanitized builds and the cross builds
# skip it.
set(WEB_BUILD OFF)
if(EMSCRIPTEN)
  include(${CMAKE_CURRENT_LIST_DIR}/web_programs.cmake)
  return()
endif()
if(CMAKE_CROSSCOMPILING OR SANITIZE)
  return()
endif()
find_program(WEB_EMXX em++)
find_program(WEB_NODE node)
set(WEB_TOOLCHAIN /usr/share/emscripten/cmake/Modules/Platform/Emscripten.cmake)
if(NOT WEB_EMXX OR NOT WEB_NODE OR NOT EXISTS ${WEB_TOOLCHAIN})
  message(STATUS "No emscripten or node (tools/setup.sh installs them): no web build")
  return()
endif()
set(WEB_BUILD ON)
set(WEB_DIR ${CMAKE_BINARY_DIR}/web)

# emcc runs its JavaScript tools with the installed node, which finds Debian's modules only there.
set(WEB_ENV ${CMAKE_COMMAND} -E env NODE_PATH=/usr/share/nodejs)
include(ExternalProject)
ExternalProject_Add(web_programs
  SOURCE_DIR ${PROJECT_SOURCE_DIR}
  BINARY_DIR ${CMAKE_BINARY_DIR}/web-build
  CONFIGURE_COMMAND ${WEB_ENV} ${CMAKE_COMMAND} -S ${PROJECT_SOURCE_DIR} -B ${CMAKE_BINARY_DIR}/web-build
    -DCMAKE_TOOLCHAIN_FILE=${WEB_TOOLCHAIN} -DCMAKE_BUILD_TYPE=Release -DWEB_DIR=${WEB_DIR}
    -DEARBENCH_SDL=OFF -DEARBENCH_TESTS=OFF -DEARBENCH_BENCHMARKS=OFF -DEARBENCH_TOOLS=OFF
  BUILD_COMMAND ${WEB_ENV} $(MAKE)
  INSTALL_COMMAND ""
  BUILD_ALWAYS ON)

# Each program's legend, steps and key table as WEB_DIR/PROGRAM.texts.json, made here from the same
# sources (platform/backends/web/texts_json.cpp), so that the page shows them before the program has started.
set(WEB_TEXTS "")
foreach(texts "earbench;earbench/help_2_4.cpp" "earbench-2.3;earbench/help_2_3.cpp" "pairtrial;pairtrial/help.cpp")
  list(GET texts 0 program)
  list(GET texts 1 source)
  add_executable(web_texts_${program} ${PROJECT_SOURCE_DIR}/platform/backends/web/texts_json.cpp
    ${PROJECT_SOURCE_DIR}/${source} ${PROJECT_SOURCE_DIR}/platform/host/keys.cpp)
  target_include_directories(web_texts_${program} PRIVATE ${PROJECT_SOURCE_DIR}/platform/host ${PROJECT_SOURCE_DIR}/platform/handheld)
  target_link_libraries(web_texts_${program} PRIVATE Threads::Threads)
  set_target_properties(web_texts_${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/web-texts)
  add_custom_command(OUTPUT ${WEB_DIR}/${program}.texts.json
    COMMAND ${CMAKE_COMMAND} -E make_directory ${WEB_DIR}
    COMMAND web_texts_${program} > ${WEB_DIR}/${program}.texts.json
    DEPENDS web_texts_${program} COMMENT "the page's texts of ${program}")
  list(APPEND WEB_TEXTS ${WEB_DIR}/${program}.texts.json)
endforeach()
add_custom_target(web_texts ALL DEPENDS ${WEB_TEXTS})
add_dependencies(web_programs web_texts)
