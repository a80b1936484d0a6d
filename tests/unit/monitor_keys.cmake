# The monitor's Print-key screenshots and hidden key sequences on a display of
# the test's own (Xvfb), keys pressed with xdotool.
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

find_program(KESTROVA_XVFB Xvfb)
find_program(KESTROVA_XDOTOOL xdotool)
if(TARGET kestrova_monitor_keys)
  if(NOT KESTROVA_XVFB OR NOT KESTROVA_XDOTOOL)
    message(WARNING "Xvfb or xdotool not found: the screenshot and key-sequence tests are left out (scripts/install-deps)")
  else()
    add_executable(monitor_keys_test ${CMAKE_CURRENT_LIST_DIR}/monitor_keys_test.cpp)
    target_link_libraries(monitor_keys_test PRIVATE kestrova_monitor_keys kestrova_test_support
                          PkgConfig::X11 PkgConfig::LIBPNG GTest::gtest_main)
    gtest_discover_tests(monitor_keys_test DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS desktop TIMEOUT 300)
  endif()
endif()
