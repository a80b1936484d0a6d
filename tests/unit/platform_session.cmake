# Unit tests of the session-change watcher (kestrova_platform_session): a
# private system bus with a test logind and a private session bus, started by
# the tests themselves (dbus-daemon, python3-dbus).
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

if(TARGET kestrova_platform_session)
  add_executable(platform_session_test ${CMAKE_CURRENT_LIST_DIR}/platform_session_test.cpp)
  target_link_libraries(platform_session_test PRIVATE kestrova_platform_session kestrova_test_support
                        GTest::gtest_main)
  target_compile_definitions(platform_session_test PRIVATE
    KESTROVA_DESKTOP_BUS_SCRIPT="${CMAKE_SOURCE_DIR}/tests/helpers/desktop_bus.py")
  gtest_discover_tests(platform_session_test DISCOVERY_TIMEOUT 60)
endif()
