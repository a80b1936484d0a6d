# Black-box tests of the message channel: the real ARDEQKestrova told to end
# by the lock way, the window way and the session watcher (a test logind on a
# private system bus, a screen saver on a private session bus), and refusing
# other users and bad messages.
if(TARGET ARDEQKestrova AND TARGET kestrova_itest AND TARGET kestrova_ipc)
  add_executable(channel_itest ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp)
  target_link_libraries(channel_itest PRIVATE kestrova_itest kestrova_ipc GTest::gtest_main)
  target_compile_definitions(channel_itest PRIVATE
    KESTROVA_DESKTOP_BUS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/helpers/desktop_bus.py")
  add_dependencies(channel_itest ARDEQKestrova)
  gtest_discover_tests(channel_itest
    TEST_PREFIX "channel."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS integration)
endif()
