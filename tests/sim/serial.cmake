# One executable per suite, so the suites' deliberate silences run side by side.
foreach(suite VarnexSim NfcSim LegicSim DownloadSim Station)
    string(TOLOWER ${suite} name)
    kit_add_test(NAME serial_${name}_test LABEL serial
        SOURCES Serial${suite}Test.cpp
        LIBS test_support_serial)
endforeach()
