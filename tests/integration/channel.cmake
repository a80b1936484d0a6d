# Black-box tests of the message channel: the real ARDEQKestrova told to end
# by the lock way, the window way and the session watcher (a test logind on a
# private system bus, a screen saver on a private session bus), and refusing
# other users and bad messages.
if(TARGET ARDEQKestrova AND TARGET kestrova_itest AND TARGET kestrova_ipc)
  # The sender as a second process, for another user's connection.
  add_executable(kestrova_ipc_send ${CMAKE_SOURCE_DIR}/tests/helpers/IpcSend.cpp)
  target_link_libraries(kestrova_ipc_send PRIVATE kestrova_ipc)

  add_executable(channel_itest ${CMAKE_CURRENT_LIST_DIR}/channel_test.cpp)
  target_link_libraries(channel_itest PRIVATE kestrova_itest kestrova_ipc GTest::gtest_main)
  target_compile_definitions(channel_itest PRIVATE
    KESTROVA_DESKTOP_BUS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/helpers/desktop_bus.py"
    KESTROVA_IPC_SEND="$<TARGET_FILE:kestrova_ipc_send>")
  add_dependencies(channel_itest ARDEQKestrova kestrova_ipc_send)
  gtest_discover_tests(channel_itest
    TEST_PREFIX "channel."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS integration)
endif()
