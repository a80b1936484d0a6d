# Texts that JSON writers escape, through the real service from two clients
# (Python's json.dumps and kestrova.js in headless Chromium): stored and read
# back byte for byte, signed raw and as CMS, verified by OpenSSL. The driver
# is tests/integration/text_roundtrip_test.py, which reuses the service and
# browser helpers of browser_support.py.
find_program(KESTROVA_CHROMIUM chromium)
find_program(KESTROVA_PYTHON3 python3 HINTS /usr/bin)
if(TARGET ARDEQKestrova AND TARGET GpkiCardAdapter AND TARGET GpkiComponent AND KESTROVA_PYTHON3)
  set(clients python)
  if(KESTROVA_CHROMIUM)
    list(APPEND clients browser)
    set(KESTROVA_ROUNDTRIP_BROWSER ON)
  else()
    message(WARNING "chromium not found: the browser round trip is left out (scripts/install-deps)")
  endif()
  foreach(client ${clients})
    add_test(NAME text_roundtrip.${client}
      COMMAND ${KESTROVA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/text_roundtrip_test.py
        --client ${client}
        --bin-dir ${KESTROVA_BIN_DIR}
        --web-dir ${CMAKE_SOURCE_DIR}/web
        --make-token ${CMAKE_SOURCE_DIR}/tools/make-test-token
        --chromium ${KESTROVA_CHROMIUM})
    set_tests_properties(text_roundtrip.${client} PROPERTIES TIMEOUT 900)
  endforeach()
  if(KESTROVA_ROUNDTRIP_BROWSER)
    set_tests_properties(text_roundtrip.browser PROPERTIES LABELS browser)
  endif()
endif()
