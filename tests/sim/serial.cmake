kit_add_test(NAME serial_sim_test LABEL serial
    SOURCES SerialVarnexSimTest.cpp
    LIBS test_support_serial)
