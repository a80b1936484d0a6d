# Unit tests of the message windows of common/platform (Unix sockets in the
# runtime folder).
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

if(TARGET kestrova_platform)
  add_executable(platform_window_test ${CMAKE_CURRENT_LIST_DIR}/platform_window_test.cpp)
  target_link_libraries(platform_window_test PRIVATE kestrova_platform kestrova_test_support GTest::gtest_main)
  gtest_discover_tests(platform_window_test DISCOVERY_TIMEOUT 60)
endif()
