# Inside the web sub-build (cmake/web.cmake): every object with threads and shared memory; each
# program a .js, .wasm and .worker.js in WEB_DIR, its main in a worker (the page's thread never
# blocks); the page's own files beside them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${WEB_DIR})
set(CMAKE_EXECUTABLE_SUFFIX .js)
add_compile_options(-pthread)
# Each program's workers are made and loaded before its main runs: four, the threads it starts with
# (main, its update thread, the feeder of the one audio channel it fills and the device thread). Each
# loads the program's script and WebAssembly, which is most of the time to the first sound on a
# small machine (docs/performance.md); a thread beyond them gets a worker made when it starts.
# The clips are read where the page puts them, as they arrive (platform/backends/web/clip_memory.cpp): the link
# wraps the C library's fopen and stat, and the memory grows with the sounds loaded. (Growth makes
# JavaScript's access to the memory slower, emscripten warns; the page's JavaScript touches it little.)
add_link_options(-pthread -sPROXY_TO_PTHREAD=1 -sPTHREAD_POOL_SIZE=4 -sINITIAL_MEMORY=64MB
  -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=2GB -Wno-pthreads-mem-growth -Wl,--wrap=fopen -Wl,--wrap=stat
  -sENVIRONMENT=web,worker -sFORCE_FILESYSTEM=1
  "-sEXPORTED_RUNTIME_METHODS=['FS','addRunDependency','removeRunDependency']")
set(WEB_PAGE_FILES clips.js digest.js flac.js page.js worklet.js)
foreach(file ${WEB_PAGE_FILES})
  configure_file(${PROJECT_SOURCE_DIR}/platform/backends/web/${file} ${WEB_DIR}/${file} COPYONLY)
endforeach()
# The content-named copies and index.html (cmake/web_assets.cmake), after the programs.
set(WEB_ASSETS ${WEB_PAGE_FILES})
foreach(program earbench earbench-2.3 pairtrial)
  list(APPEND WEB_ASSETS ${program}.js ${program}.wasm ${program}.worker.js)
endforeach()
add_custom_target(web_assets ALL
  COMMAND ${CMAKE_COMMAND} -DWEB_DIR=${WEB_DIR} -DSOURCE=${PROJECT_SOURCE_DIR}/platform/backends/web/index.html
          "-DFILES=${WEB_ASSETS}" -P ${CMAKE_CURRENT_LIST_DIR}/web_assets.cmake
  VERBATIM)
add_dependencies(web_assets earbench earbench-2.3 pairtrial)
