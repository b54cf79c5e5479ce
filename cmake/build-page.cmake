# Bundles the page with Vite into DIST (one per build tree, so trees never race on one folder), then
# embeds that tree as C++ source. Types are checked by the frontend-typecheck test, not here.
# Run at build time: cmake -DFRONTEND=<dir> -DNPM=<npm> -DDIST=<dir> -DOUT=<file.cpp> -DICON=<svg> -P build-page.cmake
if(NOT EXISTS ${FRONTEND}/node_modules/.package-lock.json)
  message(FATAL_ERROR "The page's packages are not installed: run scripts/install-deps.sh (npm ci in frontend/).")
endif()
execute_process(COMMAND ${NPM} run --silent bundle -- --outDir ${DIST} --emptyOutDir
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Bundling the page (vite build in frontend/) failed.")
endif()
# An empty or half-written tree would ship a blank window: refuse it.
if(NOT EXISTS ${DIST}/index.html)
  message(FATAL_ERROR "The page build left no ${DIST}/index.html.")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${DIST} -DOUT=${OUT} -DICON=${ICON} -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Embedding the page failed.")
endif()
file(TOUCH ${OUT})
