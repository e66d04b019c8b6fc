kit_add_test(NAME nfc_frame_test LABEL unit SOURCES NfcFrameTest.cpp LIBS readers_nfc test_support)
