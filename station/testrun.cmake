# StartTest: the test run of Tavisto, over the dialog layer (no Qt), and the
# plain data of its test record.
add_library(station_run STATIC TestRun.cpp TestRecordData.cpp)

# The station's name and database (station.conf), the background ship of its
# records and what --check says of them.
add_library(station_records STATIC StationConfig.cpp RecordShipping.cpp RecordsCheck.cpp)
target_include_directories(station_records PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_records PUBLIC serial station_check)
target_include_directories(station_run PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_run PUBLIC station_state station_pcsc station_serial station_window beep dialog
    station_records kit_common)
