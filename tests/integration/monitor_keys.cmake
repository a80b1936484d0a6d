# The monitor's keys through the real monitor: Print-key screenshots and the
# hidden key sequences in the About box, pressed with xdotool on the desktop
# of tests/integration/monitor_desktop.py.
find_program(KESTROVA_XVFB Xvfb)
find_program(KESTROVA_DUNST dunst)
find_program(KESTROVA_XDOTOOL xdotool)
find_program(KESTROVA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET ARDEQKestrovaMonitor AND TARGET ARDEQKestrova AND TARGET kestrova_monitor_keys
   AND TARGET kestrova_ipc_send)
  if(NOT KESTROVA_XVFB OR NOT KESTROVA_DUNST OR NOT KESTROVA_XDOTOOL OR NOT KESTROVA_SYSTEM_PYTHON3)
    message(WARNING "Xvfb, dunst, xdotool or /usr/bin/python3 not found: the monitor key tests are left out (scripts/install-deps)")
  else()
    foreach(case print sequence)
      add_test(NAME monitor.keys.${case}
        COMMAND ${KESTROVA_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/monitor_keys_test.py
          --case ${case} --bin-dir ${KESTROVA_BIN_DIR}
          --desktop-bus ${CMAKE_SOURCE_DIR}/tests/helpers/desktop_bus.py)
      set_tests_properties(monitor.keys.${case} PROPERTIES LABELS desktop TIMEOUT 300)
    endforeach()
  endif()
endif()
