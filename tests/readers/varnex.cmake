kit_add_test(NAME varnex_frame_test LABEL unit SOURCES VarnexFrameTest.cpp
    LIBS readers_varnex_frame test_support)

if(TARGET test_support_serial)
    kit_add_test(NAME varnex_serial_reader_test LABEL serial SOURCES VarnexSerialReaderTest.cpp
        LIBS readers_varnex test_support_serial test_support)
endif()
