# The page-side client (web/kestrova.js): its encoding, answer decoding,
# messages and call handling, with Node's own test runner (node --test,
# Debian's nodejs; no npm packages).
find_program(KESTROVA_NODE NAMES node nodejs)
if(NOT KESTROVA_NODE)
  message(WARNING "node not found: the client's tests (web.client) are left out (scripts/install-deps test)")
else()
  add_test(NAME web.client
    COMMAND ${KESTROVA_NODE} --test ${CMAKE_SOURCE_DIR}/web/test/kestrova.test.js
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(web.client PROPERTIES LABELS web TIMEOUT 120)
endif()

# The client's TypeScript declarations: a page's use of the API type-checks,
# misuse does not (tsc from Debian's node-typescript).
find_program(KESTROVA_TSC tsc)
if(NOT KESTROVA_TSC)
  message(WARNING "tsc not found: the declarations' check (web.types) is left out (scripts/install-deps test)")
else()
  add_test(NAME web.types
    COMMAND ${KESTROVA_TSC} --noEmit --strict --target es2022 --module es2022 --moduleResolution node16
      --lib es2022,dom ${CMAKE_SOURCE_DIR}/web/test/types.ts
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}/web)
  set_tests_properties(web.types PROPERTIES LABELS web TIMEOUT 300)
endif()
