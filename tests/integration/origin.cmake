# Black-box tests of what a hostile page tries against the real service: other
# sites' sessions and shared values, domain lists built to freeze a regular
# expression, PIN guessing (the real component on a SoftHSM2 token), the
# administrator's origin policy and the memory left behind by big answers.
if(TARGET ARDEQKestrova AND TARGET kestrova_itest AND TARGET kestrova_com AND TARGET GpkiCardAdapter
   AND TARGET GpkiComponent AND TARGET kestrova_session)
  add_executable(origin_itest ${CMAKE_CURRENT_LIST_DIR}/origin_test.cpp)
  target_include_directories(origin_itest PRIVATE ${CMAKE_CURRENT_LIST_DIR}/../..)
  target_link_libraries(origin_itest PRIVATE kestrova_itest kestrova_com GTest::gtest_main Threads::Threads)
  target_compile_definitions(origin_itest PRIVATE
    KESTROVA_TEST_COMPONENT_FILE="$<TARGET_FILE:GpkiComponent>"
    KESTROVA_TEST_MAKE_TOKEN="${CMAKE_SOURCE_DIR}/tools/make-test-token")
  add_dependencies(origin_itest ARDEQKestrova GpkiCardAdapter GpkiComponent session_fake_adapter)
  gtest_discover_tests(origin_itest
    TEST_PREFIX "origin."
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 900 LABELS integration)
endif()
