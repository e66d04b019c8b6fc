kit_add_test(NAME pcsc_reply_test LABEL unit SOURCES PcscReplyTest.cpp LIBS readers_pcsc test_support)
if(TARGET test_support_pcsc)
    kit_add_test(NAME pcsc_reader_test LABEL pcsc SOURCES PcscReaderTest.cpp
        LIBS readers_pcsc test_support_pcsc test_support)
endif()
if(TARGET test_support_pcsc)
    kit_add_test(NAME pcsc_reader_ccid_test LABEL pcsc TIMEOUT 120 SOURCES PcscReaderCcidTest.cpp
        LIBS readers_pcsc test_support_pcsc test_support)
endif()
# The probe that keeps a pcscd that never answers from hanging the station.
kit_add_test(NAME pcscd_probe_test LABEL unit SOURCES PcscdProbeTest.cpp
    LIBS readers_pcsc test_support)
