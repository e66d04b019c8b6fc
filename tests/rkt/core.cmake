kit_add_test(NAME rkt_unit_test LABEL unit
    SOURCES CatalogueTest.cpp CommandLineTest.cpp DownloadFramesTest.cpp FirmwareImageTest.cpp
    LIBS rkt_core test_support)
