# The installation's default server address, written into a new configuration's global
# section as `default_server`.
set(VCLIENT_DEFAULT_SERVER "https://backup.example.com:4443" CACHE STRING
    "Default backup server address of this installation (https, port 4443)")
set_property(SOURCE ${CMAKE_SOURCE_DIR}/src/vclient/config/configManager.cpp APPEND PROPERTY
    COMPILE_DEFINITIONS VCLIENT_DEFAULT_SERVER="${VCLIENT_DEFAULT_SERVER}")
