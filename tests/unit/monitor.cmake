# Unit tests of the monitor's texts, language detection, installed components,
# About text and settings file (no display needed).
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

if(TARGET kestrova_monitor_texts)
  add_executable(monitor_test ${CMAKE_CURRENT_LIST_DIR}/monitor_test.cpp)
  target_link_libraries(monitor_test PRIVATE kestrova_monitor_texts kestrova_test_support GTest::gtest_main)
  gtest_discover_tests(monitor_test DISCOVERY_TIMEOUT 60)
endif()
