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
