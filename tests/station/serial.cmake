kit_add_test(NAME serial_sweep_test LABEL serial SOURCES SerialSweepTest.cpp
    LIBS station_serial test_support_serial)
kit_add_test(NAME serial_procedure_test LABEL serial SOURCES SerialProcedureTest.cpp
    LIBS station_serial test_support_serial)
kit_add_test(NAME station_facts_test LABEL serial SOURCES StationFactsTest.cpp
    LIBS station_check test_pty_port test_support)
