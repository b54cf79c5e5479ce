# Every veldrin_* / veldrin-* target a folder links or names with veldrin_requires is checked once
# all folders are in (veldrin_check_requirements, at the end of the top-level list): a missing or
# renamed one fails the configure, whatever the order in which folders were added.
function(veldrin_requires)
  foreach(dep IN LISTS ARGN)
    if(dep MATCHES "^veldrin[_-]")
      set_property(GLOBAL APPEND PROPERTY VELDRIN_REQUIRED "${dep}")
      file(RELATIVE_PATH _where ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
      set_property(GLOBAL APPEND PROPERTY VELDRIN_REQUIRED_BY_${dep} "${_where}")
    endif()
  endforeach()
endfunction()

function(veldrin_check_requirements)
  get_property(deps GLOBAL PROPERTY VELDRIN_REQUIRED)
  list(REMOVE_DUPLICATES deps)
  set(missing "")
  foreach(dep IN LISTS deps)
    if(NOT TARGET ${dep})
      get_property(by GLOBAL PROPERTY VELDRIN_REQUIRED_BY_${dep})
      list(REMOVE_DUPLICATES by)
      list(JOIN by ", " by)
      string(APPEND missing "\n  ${dep}, needed by ${by}")
    endif()
  endforeach()
  if(missing)
    message(FATAL_ERROR "Targets that no folder defines (renamed, or left out with VELDRIN_SKIP?):${missing}")
  endif()
endfunction()

# Header views. A component's folder is never on anyone's include path; instead each library gets
# a folder in the build tree that holds links to just its public headers, as <folder>/<header>.
# What links a library sees those and nothing else of its folder, so reaching into another
# component's internals (or into a component it does not link) does not compile. The library's own
# sources, and tests that name the folder under INTERNALS, see the whole folder.
function(_veldrin_internal_view folder dir)
  set(view ${CMAKE_BINARY_DIR}/internal/${folder})
  file(REMOVE_RECURSE ${view})  # removes the link, not what it points to
  file(MAKE_DIRECTORY ${view})
  file(CREATE_LINK ${dir} ${view}/${folder} SYMBOLIC)
endfunction()

# veldrin_library(NAME [SOURCES ...] HEADERS ... LIBS ...)
#   A static library veldrin_<NAME> from the current folder; without SOURCES a header-only one.
#   HEADERS are its public headers, named relative to the folder; LIBS are linked publicly.
function(veldrin_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;LIBS" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  set(view ${CMAKE_BINARY_DIR}/include/${name})
  # Made anew at each configure, so a header dropped from HEADERS stops being reachable.
  file(REMOVE_RECURSE ${view})
  file(MAKE_DIRECTORY ${view}/${folder})
  foreach(h IN LISTS ARG_HEADERS)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${h})
      message(FATAL_ERROR "veldrin_${name}: public header ${h} is not in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${view}/${folder}/${h} SYMBOLIC)
  endforeach()
  _veldrin_internal_view(${folder} ${CMAKE_CURRENT_SOURCE_DIR})
  if(ARG_SOURCES)
    add_library(veldrin_${name} STATIC ${ARG_SOURCES})
    # Its own folder first, so that each of its headers is reached by one path only.
    target_include_directories(veldrin_${name} BEFORE PRIVATE ${CMAKE_BINARY_DIR}/internal/${folder})
    target_include_directories(veldrin_${name} PUBLIC ${view})
    target_link_libraries(veldrin_${name} PUBLIC ${ARG_LIBS})
    veldrin_use_pch(veldrin_${name} lib ${ARG_LIBS})
  else()
    add_library(veldrin_${name} INTERFACE)
    target_include_directories(veldrin_${name} INTERFACE ${view})
    target_link_libraries(veldrin_${name} INTERFACE ${ARG_LIBS})
  endif()
  veldrin_requires(${ARG_LIBS})
endfunction()

# Lets `target` see the whole of each named component folder (a test of that component's
# internals). The folder's library creates the view, whatever order folders are added in.
function(veldrin_internals target)
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_SOURCE_DIR}/src/${folder})
      message(FATAL_ERROR "${target}: INTERNALS names ${folder}, which is no folder under src/")
    endif()
    target_include_directories(${target} BEFORE PRIVATE ${CMAKE_BINARY_DIR}/internal/${folder})
  endforeach()
endfunction()

# veldrin_test(NAME SOURCES ... LIBS ... [INTERNALS folder...] [LABELS ...] [CONCURRENCY] [TIMEOUT s])
#   A GoogleTest executable registered with ctest as one test. It sees tests/ (shared fakes) and
#   what it links; INTERNALS names the component folders whose private headers it tests. Tests
#   marked CONCURRENCY also run under ThreadSanitizer; a Tsan tree builds only those.
function(veldrin_test name)
  cmake_parse_arguments(ARG "CONCURRENCY" "TIMEOUT" "SOURCES;LIBS;INTERNALS;LABELS" ${ARGN})
  if(VELDRIN_TSAN AND NOT ARG_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  veldrin_internals(${name} ${ARG_INTERNALS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  veldrin_requires(${ARG_LIBS})
  veldrin_use_pch(${name} test ${ARG_LIBS})
  add_test(NAME ${name} COMMAND ${name})
  set(labels unit ${ARG_LABELS})
  if(ARG_CONCURRENCY)
    list(APPEND labels concurrency)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT}
    ENVIRONMENT "VELDRIN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
endfunction()

# Precompiled headers. The standard library and JSON (and, for the tests, GoogleTest; for what
# speaks gRPC, its headers) are parsed once per tree instead of once per file. Every target reuses
# one of these; the flags they are built with are the tree's own, so they fit every target in it.
option(VELDRIN_PCH "precompiled headers" ON)
if(VELDRIN_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-fpch-preprocess)  # lets ccache cache files that use them
endif()
set(_veldrin_pch_std <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <functional> <map> <memory> <mutex> <optional> <set> <shared_mutex> <string>
  <string_view> <thread> <unordered_map> <utility> <vector> <nlohmann/json.hpp>)
set(_veldrin_pch_test <gtest/gtest.h> <gmock/gmock.h>)
set(_veldrin_pch_grpc <grpcpp/grpcpp.h> <google/protobuf/message_lite.h>)

function(_veldrin_add_pch name)
  add_library(veldrin_pch_${name} OBJECT ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
  target_link_libraries(veldrin_pch_${name} PRIVATE nlohmann_json::nlohmann_json Threads::Threads ${ARGN})
endfunction()

if(VELDRIN_PCH)
  _veldrin_add_pch(lib)
  target_precompile_headers(veldrin_pch_lib PRIVATE ${_veldrin_pch_std})
  _veldrin_add_pch(lib_grpc PkgConfig::GRPCPP PkgConfig::PROTOBUF)
  target_precompile_headers(veldrin_pch_lib_grpc PRIVATE ${_veldrin_pch_std} ${_veldrin_pch_grpc})
  _veldrin_add_pch(test GTest::gtest GTest::gmock)
  target_precompile_headers(veldrin_pch_test PRIVATE ${_veldrin_pch_std} ${_veldrin_pch_test})
  _veldrin_add_pch(test_grpc GTest::gtest GTest::gmock PkgConfig::GRPCPP PkgConfig::PROTOBUF)
  target_precompile_headers(veldrin_pch_test_grpc PRIVATE ${_veldrin_pch_std} ${_veldrin_pch_test}
    ${_veldrin_pch_grpc})
endif()

# veldrin_use_pch(target lib|test LIBS...): the gRPC variant when the target names gRPC or what
# carries it.
function(veldrin_use_pch target kind)
  if(NOT VELDRIN_PCH)
    return()
  endif()
  set(variant ${kind})
  foreach(lib IN LISTS ARGN)
    if(lib MATCHES "^(PkgConfig::GRPCPP|veldrin_relaypb|veldrin_relay|veldrin_devstack)$")
      set(variant ${kind}_grpc)
    endif()
  endforeach()
  target_precompile_headers(${target} REUSE_FROM veldrin_pch_${variant})
endfunction()
