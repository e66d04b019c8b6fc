kit_add_test(NAME rkt_unit_test LABEL unit
    SOURCES CatalogueTest.cpp CommandLineTest.cpp DownloadFramesTest.cpp FirmwareImageTest.cpp
            ImageFileTest.cpp
    LIBS rkt_core test_support)

kit_add_test(NAME rkt_port_test LABEL serial SOURCES RktPortTest.cpp LIBS rkt_core test_support)

# Runs the real rkt program against simulated readers on pseudo-terminals.
kit_add_test(NAME rkt_serial_run_test LABEL rkt
    SOURCES SerialRunTest.cpp
    LIBS rkt_core test_support_serial test_support)
add_dependencies(rkt_serial_run_test rkt)
