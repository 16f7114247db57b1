# One static library per folder of internal/: every .cpp that is not a test.
# Each <name>_test.cpp beside it becomes its own test program, so a test can be
# labelled (and sanitised) on its own.
function(velmoras_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.hpp)
  list(FILTER srcs EXCLUDE REGEX "_test\\.cpp$")
  if(NOT srcs)
    set(srcs ${PROJECT_SOURCE_DIR}/cmake/empty.cpp)
  endif()
  add_library(velmoras_${name} STATIC ${srcs})
  target_include_directories(velmoras_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(velmoras_${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL PROPERTY velmoras_${name}_dir ${CMAKE_CURRENT_SOURCE_DIR})
endfunction()

function(velmoras_add_tests name)
  get_property(dir GLOBAL PROPERTY velmoras_${name}_dir)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE velmoras_${name} velmoras_testsupport GTest::gtest GTest::gmock)
    # Widget tests need a QApplication before the first test runs.
    if(name STREQUAL "ui")
      target_link_libraries(${exe} PRIVATE velmoras_guitestmain)
    else()
      target_link_libraries(${exe} PRIVATE GTest::gtest_main)
    endif()
    add_test(NAME ${exe} COMMAND ${exe})
    set_tests_properties(${exe} PROPERTIES
      ENVIRONMENT "QT_QPA_PLATFORM=offscreen;VELMORAS_SOURCE_DIR=${PROJECT_SOURCE_DIR};VELMORAS_BINARY_DIR=${PROJECT_BINARY_DIR}"
      TIMEOUT 600)
    if(base IN_LIST VELMORAS_CONCURRENCY_TESTS)
      set_tests_properties(${exe} PROPERTIES LABELS concurrency)
    endif()
  endforeach()
endfunction()
