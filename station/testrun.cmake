# StartTest: the test run of Tavisto, over the dialog layer (no Qt), and the
# plain data of its test record.
add_library(station_run STATIC TestRun.cpp TestRecordData.cpp)
target_include_directories(station_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_run PUBLIC station_state station_pcsc station_serial station_window beep dialog
    kit_common)
