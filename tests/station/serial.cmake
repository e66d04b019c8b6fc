kit_add_test(NAME serial_sweep_test LABEL serial SOURCES SerialSweepTest.cpp
    LIBS station_serial test_support_serial)
kit_add_test(NAME serial_procedure_test LABEL serial SOURCES SerialProcedureTest.cpp
    LIBS station_serial test_support_serial)

# Both sweeps over stations drawn at random, side by side in child processes.
add_executable(sweep_station_run SweepStationRun.cpp SweepStationPlan.cpp)
target_include_directories(sweep_station_run PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(sweep_station_run PRIVATE station_serial test_support_serial)
kit_add_test(NAME serial_sweep_property_test LABEL serial SOURCES SweepPropertyTest.cpp
    LIBS test_support)
add_dependencies(serial_sweep_property_test sweep_station_run)
kit_add_test(NAME station_facts_test LABEL serial SOURCES StationFactsTest.cpp
    LIBS station_check test_pty_port test_support)
