kit_add_test(NAME pcsc_sim_test LABEL pcsc TIMEOUT 120
    SOURCES PcscSimTest.cpp
    LIBS test_support_pcsc)
kit_add_test(NAME pcsc_reader_model_test LABEL unit
    SOURCES PcscReaderModelTest.cpp
    LIBS pcsc_sim test_support)
kit_add_test(NAME ccid_twin_test LABEL unit
    SOURCES CcidTwinTest.cpp
    LIBS pcsc_sim test_support)
