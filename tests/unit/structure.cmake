# The include graph stays layered: common/ never reaches a program or a test,
# no two modules or source files include each other. Reads the source tree
# only, so it needs no build target.
find_package(Python3 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND)
  add_test(NAME structure_include_graph
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/structure/include_graph.py
                   ${CMAKE_SOURCE_DIR})
endif()
