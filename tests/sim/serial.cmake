# One executable per family, so the suites' deliberate silences run side by side.
foreach(suite Varnex Nfc Legic)
    string(TOLOWER ${suite} name)
    kit_add_test(NAME serial_sim_${name}_test LABEL serial
        SOURCES Serial${suite}SimTest.cpp
        LIBS test_support_serial)
endforeach()
