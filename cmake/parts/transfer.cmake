# The transfer benchmark measures against the test backup server of tests/support.
if(TARGET vclient_bench)
  target_sources(vclient_bench PRIVATE
    ${CMAKE_SOURCE_DIR}/tests/support/testCa.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/testBackupServer.cpp
    ${CMAKE_SOURCE_DIR}/tests/support/testHttpMessages.cpp)
endif()
