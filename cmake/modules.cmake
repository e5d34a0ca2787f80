# pixpress_module(name dir deps...): a static library app_<name> from the .cpp files of <dir>
# (not its sub-folders), with the project root on the include path.
function(pixpress_module name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(srcs)
    add_library(app_${name} STATIC ${srcs})
    target_link_libraries(app_${name} PUBLIC ${ARGN})
  else()
    add_library(app_${name} INTERFACE)
    target_link_libraries(app_${name} INTERFACE ${ARGN})
  endif()
  if(srcs)
    target_include_directories(app_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  else()
    target_include_directories(app_${name} INTERFACE ${CMAKE_SOURCE_DIR})
  endif()
endfunction()

# pixpress_tests(name dir deps...): one GoogleTest executable from <dir>/*.cpp, registered with CTest.
function(pixpress_tests name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${ARGN} GTest::gtest_main GTest::gmock)
  target_compile_definitions(test_${name} PRIVATE
    FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures"
    SERVER_BIN="$<TARGET_FILE:server>"
    TOOLS_DIR="${CMAKE_BINARY_DIR}/tools")
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()
