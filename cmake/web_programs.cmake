# Inside the web sub-build (cmake/web.cmake): every object with threads and shared memory; each
# program a .js, .wasm and .worker.js in WEB_DIR, its main in a worker (the page's thread never
# blocks); the page's own files beside them.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${WEB_DIR})
set(CMAKE_EXECUTABLE_SUFFIX .js)
add_compile_options(-pthread)
add_link_options(-pthread -sPROXY_TO_PTHREAD=1 -sPTHREAD_POOL_SIZE=8 -sINITIAL_MEMORY=64MB
  -sENVIRONMENT=web,worker -sFORCE_FILESYSTEM=1
  "-sEXPORTED_RUNTIME_METHODS=['FS','addRunDependency','removeRunDependency']")
set(WEB_PAGE_FILES index.html clips.js page.js worklet.js)
foreach(file ${WEB_PAGE_FILES})
  configure_file(${PROJECT_SOURCE_DIR}/platform/web/${file} ${WEB_DIR}/${file} COPYONLY)
endforeach()
