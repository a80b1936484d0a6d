# A card in a reader without hardware: the real service, adapter and
# component drive OpenSC's module, pcscd and an emulated card (harness/card).
# One pcscd and one virtual reader per machine: the resource lock "pcscd"
# keeps these tests from running beside each other.
if(TARGET ARDEQKestrova AND TARGET kestrova_itest AND TARGET GpkiCardAdapter AND TARGET GpkiComponent)
  if(NOT TARGET kestrova_card)
    add_subdirectory(${CMAKE_SOURCE_DIR}/harness/card ${CMAKE_BINARY_DIR}/harness/card)
  endif()
  if(TARGET kestrova_card)
    add_executable(card_itest ${CMAKE_CURRENT_LIST_DIR}/card_test.cpp)
    target_link_libraries(card_itest PRIVATE kestrova_card GTest::gtest_main)
    target_compile_definitions(card_itest PRIVATE
      KESTROVA_COMPONENT_FILE="$<TARGET_FILE:GpkiComponent>")
    add_dependencies(card_itest ARDEQKestrova GpkiCardAdapter GpkiComponent)
    gtest_discover_tests(card_itest
      TEST_PREFIX "card."
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 900 LABELS card RESOURCE_LOCK pcscd)
  endif()
endif()
