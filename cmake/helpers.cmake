# tovra_platform_library(NAME SOURCES... [LIBS ...])
# A platform stand-in: sources under src/, public headers under include/.
function(tovra_platform_library name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(A_SOURCES)
    add_library(${name} STATIC ${A_SOURCES})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} PUBLIC ${A_LIBS})
  else()
    # Headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${A_LIBS})
  endif()
endfunction()

# tovra_add_gtest(NAME SOURCES... [LIBS ...] [LABELS ...] [TIMEOUT s] [ENV NAME=value ...])
# One test binary, registered as one CTest test; ENV adds to its environment.
function(tovra_add_gtest name)
  cmake_parse_arguments(A "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} tovra_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 600)
  endif()
  tovra_test_tmpdir(_tmp ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${A_LABELS}"
    ENVIRONMENT "TOVRA_SOURCE_DIR=${CMAKE_SOURCE_DIR};TOVRA_BINARY_DIR=${CMAKE_BINARY_DIR};TMPDIR=${_tmp};${A_ENV}")
endfunction()

# tovra_test_tmpdir(OUT NAME): the temporary folder (TMPDIR) of one test.
# Each test has its own: what the daemon keeps below the temporary folder,
# such as its private folder of CA bundles (one per user, files named by
# CNPJ), would otherwise be shared by every test binary running at once,
# each with a test PKI of its own.
function(tovra_test_tmpdir out name)
  set(_dir ${CMAKE_BINARY_DIR}/tmp/${name})
  file(MAKE_DIRECTORY ${_dir})
  set(${out} ${_dir} PARENT_SCOPE)
endfunction()

# Adds every folder below root that has a CMakeLists.txt (root itself excluded).
# Folders do not add their own subfolders.
function(tovra_add_subdirectories_below root)
  file(GLOB_RECURSE _lists LIST_DIRECTORIES false ${root}/*/CMakeLists.txt)
  list(SORT _lists)
  foreach(_l IN LISTS _lists)
    get_filename_component(_d ${_l} DIRECTORY)
    add_subdirectory(${_d})
  endforeach()
endfunction()
