kit_add_test(NAME nfc_frame_test LABEL unit SOURCES NfcFrameTest.cpp LIBS readers_nfc test_support)
kit_add_test(NAME nfc_serial_reader_test LABEL serial SOURCES NfcSerialReaderTest.cpp
    LIBS readers_nfc test_support_serial)
