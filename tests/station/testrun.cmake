kit_add_test(NAME test_run_unit_test LABEL unit SOURCES TestRunUnitTest.cpp LIBS station_run)
if(TARGET test_support_pcsc AND TARGET test_support_serial)
    kit_add_test(NAME test_run_test LABEL pcsc SOURCES TestRunStationTest.cpp
        LIBS station_run test_support_pcsc test_support_serial test_support)
endif()
kit_add_test(NAME station_config_test LABEL unit SOURCES StationConfigTest.cpp LIBS station_records
    test_support)
