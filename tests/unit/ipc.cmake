# Unit tests of common/ipc: the message record (time value, replay window,
# hash checked against OpenSSL, text form) and the message channel driven
# through its real window socket and locks inside the test process.
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

if(TARGET kestrova_ipc)
  add_executable(ipc_message_test ${CMAKE_CURRENT_LIST_DIR}/ipc_message_test.cpp)
  target_link_libraries(ipc_message_test PRIVATE kestrova_ipc kestrova_test_support
                        PkgConfig::OPENSSL GTest::gtest_main)
  gtest_discover_tests(ipc_message_test DISCOVERY_TIMEOUT 60)
endif()

if(TARGET kestrova_ipc)
  add_executable(ipc_channel_test ${CMAKE_CURRENT_LIST_DIR}/ipc_channel_test.cpp)
  target_link_libraries(ipc_channel_test PRIVATE kestrova_ipc kestrova_test_support GTest::gtest_main)
  gtest_discover_tests(ipc_channel_test DISCOVERY_TIMEOUT 60)
endif()
