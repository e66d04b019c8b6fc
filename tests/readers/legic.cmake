kit_add_test(NAME legic_frame_test LABEL unit SOURCES LegicFrameTest.cpp LIBS readers_legic test_support)
kit_add_test(NAME legic_serial_reader_test LABEL serial SOURCES LegicSerialReaderTest.cpp
    LIBS readers_legic test_support_serial)
