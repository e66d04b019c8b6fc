kit_add_test(NAME rkt_unit_test LABEL unit
    SOURCES CatalogueTest.cpp CommandLineTest.cpp DownloadFramesTest.cpp FirmwareImageTest.cpp
    LIBS rkt_core test_support)

kit_add_test(NAME rkt_port_test LABEL serial SOURCES RktPortTest.cpp LIBS rkt_core test_support)
