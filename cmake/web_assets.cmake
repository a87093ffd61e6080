# Run after the web build (cmake -P, from cmake/web_programs.cmake): each of the page's files and
# programs also under a name with a hash of its content (NAME.HASH.EXT, 16 hexadecimal digits),
# which earbench-serve lets browsers keep for good, so that a page and its eight workers fetch each
# once; and index.html naming them, with the table of names the page looks them up in. Copies of
# earlier builds are removed.
#   cmake -DWEB_DIR=DIR -DSOURCE=platform/backends/web/index.html "-DFILES=page.js;..." -P web_assets.cmake
file(GLOB old "${WEB_DIR}/*.????????????????.*")
foreach(path ${old})
  if(path MATCHES "\\.[0-9a-f]+\\.[a-z]+$")
    file(REMOVE ${path})
  endif()
endforeach()
file(READ ${SOURCE} page)
set(table "")
foreach(name ${FILES})
  file(SHA256 ${WEB_DIR}/${name} hash)
  string(SUBSTRING ${hash} 0 16 hash)
  string(REGEX REPLACE "^(.*)\\.([a-z]+)$" "\\1.${hash}.\\2" hashed ${name})
  configure_file(${WEB_DIR}/${name} ${WEB_DIR}/${hashed} COPYONLY)
  string(REPLACE "\"/app/${name}\"" "\"/app/${hashed}\"" page "${page}")
  if(table)
    string(APPEND table ", ")
  endif()
  string(APPEND table "\"${name}\": \"${hashed}\"")
endforeach()
string(FIND "${page}" "<script src=" first)
string(SUBSTRING "${page}" 0 ${first} head)
string(SUBSTRING "${page}" ${first} -1 tail)
set(page "${head}<script>window.EARBENCH_ASSETS = {${table}};</script>\n${tail}")
file(WRITE ${WEB_DIR}/index.html.new "${page}")
file(RENAME ${WEB_DIR}/index.html.new ${WEB_DIR}/index.html)
