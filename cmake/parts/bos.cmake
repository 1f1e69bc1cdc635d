# A tiny program that a test starts as a detached child: it writes the numbers of the
# descriptors it holds open on its standard output, one per line.
add_executable(vclient_fdprobe ${CMAKE_SOURCE_DIR}/tests/helpers/fdProbe.cpp)
add_dependencies(vclient_tests vclient_fdprobe)
target_compile_definitions(vclient_tests PRIVATE
  VCLIENT_FDPROBE_PATH="$<TARGET_FILE:vclient_fdprobe>")
