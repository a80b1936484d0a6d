# The tray monitor on a desktop of its own: Xvfb, a session bus, a
# StatusNotifierWatcher, dunst, and the real service and worker beside the
# monitor. Each case runs in a PID namespace of its own (the monitor ends
# services by name).
# The drivers are tests/integration/monitor_test.py (the indicator, its menu,
# the About box) and monitor_service_test.py (the monitor as the service's
# keeper), on the desktop of monitor_desktop.py (python3-dbus); instructions
# are sent with kestrova_ipc_send, the session lock comes from the test logind
# of tests/helpers/desktop_bus.py on a private system bus.
find_program(KESTROVA_XVFB Xvfb)
find_program(KESTROVA_DUNST dunst)
find_program(KESTROVA_SYSTEM_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(TARGET ARDEQKestrovaMonitor AND TARGET ARDEQKestrova AND TARGET ARDEQKestrovaWorker
   AND TARGET kestrova_ipc_send)
  if(NOT KESTROVA_XVFB OR NOT KESTROVA_DUNST OR NOT KESTROVA_SYSTEM_PYTHON3)
    message(WARNING "Xvfb, dunst or /usr/bin/python3 not found: the monitor tests are left out (scripts/install-deps)")
  else()
    foreach(case english chinese settings keeper about second instructions suicide lock)
      if(case MATCHES "^(keeper|second|instructions|suicide|lock)$")
        set(driver monitor_service_test.py)
      else()
        set(driver monitor_test.py)
      endif()
      add_test(NAME monitor.${case}
        COMMAND ${KESTROVA_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${driver}
          --case ${case} --bin-dir ${KESTROVA_BIN_DIR}
          --desktop-bus ${CMAKE_SOURCE_DIR}/tests/helpers/desktop_bus.py)
      set_tests_properties(monitor.${case} PROPERTIES LABELS desktop TIMEOUT 300)
    endforeach()
    # Without a StatusNotifier host: the XEmbed icon in trayer under openbox,
    # its menu opened by a right click, and the About box, as screenshots.
    find_program(KESTROVA_TRAYER trayer)
    find_program(KESTROVA_OPENBOX openbox)
    if(KESTROVA_TRAYER AND KESTROVA_OPENBOX)
      add_test(NAME monitor.screenshots
        COMMAND ${KESTROVA_SYSTEM_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/monitor_test.py
          --case screenshots --bin-dir ${KESTROVA_BIN_DIR}
          --out ${CMAKE_BINARY_DIR}/screens)
      set_tests_properties(monitor.screenshots PROPERTIES LABELS desktop TIMEOUT 300)
    endif()
  endif()
endif()
