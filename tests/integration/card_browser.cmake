# The demo page's wrong-PIN and locked states on a card in a reader: Chromium,
# the real service, OpenSC, pcscd and the emulated card of harness/card (after
# card.cmake, which makes the bridge). One pcscd per machine: the resource
# lock "pcscd" keeps this beside no other card test.
if(TARGET kestrova_vcardbridge AND KESTROVA_CHROMIUM AND KESTROVA_PYTHON3
   AND TARGET ARDEQKestrova AND TARGET GpkiCardAdapter AND TARGET GpkiComponent)
  add_test(NAME browser.card
    COMMAND ${KESTROVA_PYTHON3} ${CMAKE_CURRENT_LIST_DIR}/browser_states_test.py
      --case card
      --bin-dir ${KESTROVA_BIN_DIR}
      --web-dir ${CMAKE_SOURCE_DIR}/web
      --make-token ${CMAKE_SOURCE_DIR}/tools/make-test-token
      --run-script ${CMAKE_SOURCE_DIR}/scripts/run
      --chromium ${KESTROVA_CHROMIUM}
      --card-bridge $<TARGET_FILE:kestrova_vcardbridge>
      --make-card-db ${CMAKE_SOURCE_DIR}/harness/card/make-card-db)
  set_tests_properties(browser.card PROPERTIES LABELS "browser;card" TIMEOUT 900 RESOURCE_LOCK pcscd)
endif()
