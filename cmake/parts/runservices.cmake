# Test plug-ins: small shared libraries that the plug-in manager's tests copy into plug-in
# folders as "MainModule.so".
set(VCLIENT_TEST_PLUGIN_VARIANTS full onfile failing loadfail)
foreach(variant IN LISTS VCLIENT_TEST_PLUGIN_VARIANTS)
  add_library(testplugin_${variant} MODULE ${CMAKE_SOURCE_DIR}/tests/vclient/lib/plugin/testPlugin.c)
  target_include_directories(testplugin_${variant} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  string(TOUPPER ${variant} upper)
  target_compile_definitions(testplugin_${variant} PRIVATE TEST_PLUGIN_${upper}=1)
  add_dependencies(vclient_tests testplugin_${variant})
endforeach()
target_compile_definitions(vclient_tests PRIVATE
  VCLIENT_TEST_PLUGIN_DIR="$<TARGET_FILE_DIR:testplugin_full>")
