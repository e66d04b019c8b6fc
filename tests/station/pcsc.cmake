kit_add_test(NAME pcsc_psn_test LABEL unit SOURCES PcscDiscoveryPsnTest.cpp LIBS station_pcsc)
kit_add_test(NAME test_log_test LABEL unit SOURCES TestLogTest.cpp LIBS station_pcsc test_support)
