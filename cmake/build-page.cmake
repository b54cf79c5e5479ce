# Builds the page with Vite into frontend/dist, then embeds that tree as C++ source.
# Run at build time: cmake -DFRONTEND=<dir> -DNPM=<npm> -DOUT=<file.cpp> -P build-page.cmake
if(NOT EXISTS ${FRONTEND}/node_modules/.package-lock.json)
  message(FATAL_ERROR "The page's packages are not installed: run scripts/install-deps.sh (npm ci in frontend/).")
endif()
execute_process(COMMAND ${NPM} run --silent build
  WORKING_DIRECTORY ${FRONTEND} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Building the page (npm run build in frontend/) failed.")
endif()
# An empty or half-written tree would ship a blank window: refuse it.
if(NOT EXISTS ${FRONTEND}/dist/index.html)
  message(FATAL_ERROR "The page build left no frontend/dist/index.html.")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -DDIR=${FRONTEND}/dist -DOUT=${OUT} -P ${CMAKE_CURRENT_LIST_DIR}/embed.cmake
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Embedding the page failed.")
endif()
file(TOUCH ${OUT})
