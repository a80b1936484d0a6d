# Black-box tests of the worker program: options, locks, uninstall chores and
# the trust of the service's roots in the system store and the browsers' NSS
# databases (certutil from libnss3-tools). Each run has folders of its own.
if(TARGET ARDEQKestrovaWorker AND TARGET kestrova_itest)
  # The monitor's stand-in: its own folder, so no fake monitor lands in the
  # execute path; the tests copy it next to their copy of the worker.
  add_executable(kestrova_standin_monitor ${CMAKE_CURRENT_LIST_DIR}/worker_standin_monitor.cpp)
  set_target_properties(kestrova_standin_monitor PROPERTIES
    OUTPUT_NAME ARDEQKestrovaMonitor
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/standin)
  target_include_directories(kestrova_standin_monitor PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(kestrova_standin_monitor PRIVATE kestrova_ipc kestrova_runtime
                        kestrova_platform)

  add_executable(worker_itest
    ${CMAKE_CURRENT_LIST_DIR}/worker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_control_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/worker_trust_test.cpp)
  target_include_directories(worker_itest PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(worker_itest PRIVATE kestrova_itest kestrova_ipc kestrova_runtime
                        kestrova_platform GTest::gtest_main)
  get_target_property(KESTROVA_WORKER_TEST_ROOT_EC kestrova_credentials KESTROVA_ROOT_PEM_EC)
  get_target_property(KESTROVA_WORKER_TEST_ROOT_RSA kestrova_credentials KESTROVA_ROOT_PEM_RSA)
  target_compile_definitions(worker_itest PRIVATE
    KESTROVA_WORKER_PROGRAM="$<TARGET_FILE:ARDEQKestrovaWorker>"
    KESTROVA_STANDIN_MONITOR="$<TARGET_FILE:kestrova_standin_monitor>"
    KESTROVA_WORKER_ROOT_EC="${KESTROVA_WORKER_TEST_ROOT_EC}"
    KESTROVA_WORKER_ROOT_RSA="${KESTROVA_WORKER_TEST_ROOT_RSA}")
  add_dependencies(worker_itest ARDEQKestrovaWorker kestrova_standin_monitor)
  foreach(peer ARDEQKestrova GpkiCardAdapter GpkiComponent)
    if(TARGET ${peer})
      add_dependencies(worker_itest ${peer})
    endif()
  endforeach()
  gtest_discover_tests(worker_itest
    TEST_PREFIX "worker."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 600 LABELS integration)
endif()

# The import as browsers see it: headless Chromium and Firefox ESR call the
# real service from a page before and after the import.
find_program(KESTROVA_WORKER_CHROMIUM chromium)
find_program(KESTROVA_WORKER_FIREFOX firefox-esr)
find_program(KESTROVA_WORKER_PYTHON3 python3 HINTS /usr/bin)
if(TARGET ARDEQKestrovaWorker AND TARGET ARDEQKestrova AND TARGET GpkiCardAdapter
   AND TARGET GpkiComponent)
  if(NOT KESTROVA_WORKER_CHROMIUM OR NOT KESTROVA_WORKER_FIREFOX OR NOT KESTROVA_WORKER_PYTHON3)
    message(WARNING "chromium, firefox-esr or python3 not found: the worker's browser test is left out (scripts/install-deps)")
  else()
    add_test(NAME worker.browsers
      COMMAND ${KESTROVA_WORKER_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/worker_browser_test.py
        --bin-dir ${KESTROVA_BIN_DIR}
        --make-token ${CMAKE_SOURCE_DIR}/tools/make-test-token
        --chromium ${KESTROVA_WORKER_CHROMIUM}
        --firefox ${KESTROVA_WORKER_FIREFOX})
    set_tests_properties(worker.browsers PROPERTIES LABELS "browser;integration" TIMEOUT 900)
  endif()
endif()
