# The top-window watch and the desktop half of the platform layer, on a
# desktop of the test's own (Xvfb with openbox).
include(${CMAKE_SOURCE_DIR}/tests/helpers/helpers.cmake)

find_program(KESTROVA_XVFB Xvfb)
find_program(KESTROVA_OPENBOX openbox)
if(TARGET kestrova_topwindow)
  if(NOT KESTROVA_XVFB OR NOT KESTROVA_OPENBOX)
    message(WARNING "Xvfb or openbox not found: the top-window tests are left out (scripts/install-deps)")
  else()
    add_executable(topwindow_test ${CMAKE_CURRENT_LIST_DIR}/topwindow_test.cpp)
    target_link_libraries(topwindow_test PRIVATE kestrova_topwindow kestrova_platform_screen kestrova_test_support
                          PkgConfig::X11 GTest::gtest_main)
    gtest_discover_tests(topwindow_test DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS desktop TIMEOUT 300)
  endif()
endif()
