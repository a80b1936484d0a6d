# Component dialogs in front through the real service: a desktop of the
# test's own (Xvfb, openbox), the real adapter and the test component opening
# its dialogs during the call, xterm as another program.
find_program(KESTROVA_XVFB Xvfb)
find_program(KESTROVA_OPENBOX openbox)
find_program(KESTROVA_XTERM xterm)
if(TARGET ARDEQKestrova AND TARGET kestrova_itest AND TARGET kestrova_com
   AND TARGET GpkiCardAdapter AND TARGET kestrova_session AND TARGET kestrova_topwindow)
  if(NOT KESTROVA_XVFB OR NOT KESTROVA_OPENBOX OR NOT KESTROVA_XTERM)
    message(WARNING "Xvfb, openbox or xterm not found: the top-window service tests are left out (scripts/install-deps)")
  else()
    if(NOT TARGET kestrova_testcomponent)
      add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../testcomponent
                       ${CMAKE_BINARY_DIR}/tests/testcomponent)
    endif()
    add_executable(topwindow_itest ${CMAKE_CURRENT_LIST_DIR}/topwindow_test.cpp)
    target_include_directories(topwindow_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../..)
    target_link_libraries(topwindow_itest PRIVATE kestrova_itest kestrova_com
                          kestrova_platform_desktop PkgConfig::X11 GTest::gtest_main)
    target_compile_definitions(topwindow_itest PRIVATE
      KESTROVA_TEST_COMPONENT_FILE="$<TARGET_FILE:kestrova_testcomponent>")
    add_dependencies(topwindow_itest ARDEQKestrova GpkiCardAdapter kestrova_testcomponent)
    gtest_discover_tests(topwindow_itest
      TEST_PREFIX "topwindow."
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600 LABELS "integration;desktop")
  endif()
endif()
