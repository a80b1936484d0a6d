# Unit tests of the call workers of the service (service/CallWorkers): one
# lane's calls in order and one at a time, lanes side by side, the caps, and a
# stop that cancels what waits and waits for what runs.
if(TARGET kestrova_runtime)
  add_executable(callworkers_test ${CMAKE_CURRENT_LIST_DIR}/callworkers_test.cpp
                 ${CMAKE_SOURCE_DIR}/service/CallWorkers.cpp)
  target_include_directories(callworkers_test PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(callworkers_test PRIVATE kestrova_runtime Threads::Threads GTest::gtest_main)
  gtest_discover_tests(callworkers_test DISCOVERY_TIMEOUT 60)
endif()
