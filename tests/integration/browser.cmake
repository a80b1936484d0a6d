# A real browser against the real service: headless Chromium drives the demo
# page (web/demo) through echo, certificates, PIN, signatures and shared values
# from a local and from a public origin, clicks through the page's states
# (before detection, a stopped and restarted service, wrong PINs until the
# token locks), and scripts/run is tried as a newcomer runs it; headless
# Firefox ESR clicks through the same states over WebDriver BiDi. The drivers
# are tests/integration/browser_test.py (the page's automatic mode, scripts/run)
# and browser_states_test.py (the states), on the helpers of
# browser_support.py (standard library only); Chromium, Firefox ESR, OpenSSL
# and certutil are Debian packages.
find_program(KESTROVA_CHROMIUM chromium)
find_program(KESTROVA_FIREFOX NAMES firefox-esr firefox)
# The system python3 first: the test needs nothing beyond its standard library.
find_program(KESTROVA_PYTHON3 python3 HINTS /usr/bin)
if(TARGET ARDEQKestrova AND TARGET GpkiCardAdapter AND TARGET GpkiComponent)
  # SoftHSM2 with a PIN retry counter, as a card has one (tests only).
  add_library(kestrova_locking_token MODULE ${CMAKE_SOURCE_DIR}/tests/lockingtoken/LockingToken.c)
  target_include_directories(kestrova_locking_token PRIVATE ${P11KIT_INCLUDE_DIRS})
  target_link_libraries(kestrova_locking_token PRIVATE ${CMAKE_DL_LIBS} Threads::Threads)
  set_target_properties(kestrova_locking_token PROPERTIES PREFIX "lib"
    LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests/lockingtoken)

  if(NOT KESTROVA_CHROMIUM OR NOT KESTROVA_PYTHON3)
    message(WARNING "chromium or python3 not found: the browser tests are left out (scripts/install-deps test)")
  else()
    set(cases local public denied runscript states locked)
    if(KESTROVA_FIREFOX)
      list(APPEND cases firefox)
    else()
      message(WARNING "firefox-esr not found: browser.firefox is left out (scripts/install-deps test)")
    endif()
    foreach(case ${cases})
      if(case MATCHES "^(states|locked|firefox)$")
        set(driver browser_states_test.py)
      else()
        set(driver browser_test.py)
      endif()
      add_test(NAME browser.${case}
        COMMAND ${KESTROVA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/${driver}
          --case ${case}
          --bin-dir ${KESTROVA_BIN_DIR}
          --web-dir ${CMAKE_SOURCE_DIR}/web
          --make-token ${CMAKE_SOURCE_DIR}/tools/make-test-token
          --run-script ${CMAKE_SOURCE_DIR}/scripts/run
          --chromium ${KESTROVA_CHROMIUM}
          --firefox ${KESTROVA_FIREFOX}
          --locking-module $<TARGET_FILE:kestrova_locking_token>)
      set_tests_properties(browser.${case} PROPERTIES LABELS browser TIMEOUT 900)
    endforeach()
  endif()
endif()
