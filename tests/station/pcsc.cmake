kit_add_test(NAME pcsc_psn_test LABEL unit SOURCES PcscDiscoveryPsnTest.cpp LIBS station_pcsc)
kit_add_test(NAME test_log_test LABEL unit SOURCES TestLogTest.cpp LIBS station_pcsc test_support)
if(TARGET test_support_pcsc)
    kit_add_test(NAME pcsc_discovery_test LABEL pcsc SOURCES PcscDiscoveryTest.cpp
        LIBS station_pcsc test_support_pcsc)
    kit_add_test(NAME pcsc_procedure_test LABEL pcsc SOURCES PcscTestProcedureTest.cpp
        LIBS station_pcsc test_support_pcsc test_support)
endif()
kit_add_test(NAME whole_append_test LABEL unit SOURCES WholeAppendTest.cpp
    LIBS station_pcsc test_support)
kit_add_test(NAME station_check_test LABEL unit SOURCES StationCheckTest.cpp LIBS station_check)
if(TARGET test_support_pcsc)
    kit_add_test(NAME reader_watch_test LABEL pcsc SOURCES ReaderWatchTest.cpp
        LIBS station_watch test_support_pcsc test_support)
endif()
