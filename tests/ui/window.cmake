# The real window, offscreen, against a private pcscd and pseudo-terminals.
if(KIT_BUILD_GUI AND TARGET test_support_pcsc AND TARGET test_support_serial)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    kit_add_test(NAME window_test LABEL gui SOURCES WindowTest.cpp
        LIBS tavisto_window test_support_pcsc test_support_serial test_support test_support_json
            Qt6::Test
        ENV QT_QPA_PLATFORM=offscreen)
endif()

# tavisto's command line, and tavisto --run as a process against the fixtures
# (and once inside station-sim's default station).
if(KIT_BUILD_GUI)
    kit_add_test(NAME unattended_command_line_test LABEL unit
        SOURCES UnattendedCommandLineTest.cpp LIBS tavisto_window)
endif()
if(KIT_BUILD_GUI AND TARGET test_support_pcsc AND TARGET test_support_serial)
    kit_add_test(NAME unattended_run_test LABEL gui TIMEOUT 300
        SOURCES UnattendedRunTest.cpp
        LIBS single_instance serial test_support_pcsc test_support_serial test_support test_support_json
            test_support_postgres
        ENV "KIT_VERSION=${PROJECT_VERSION}")
    add_dependencies(unattended_run_test tavisto)
    if(TARGET tavisto-records)
        add_dependencies(unattended_run_test tavisto-records)
    endif()
    if(TARGET station-sim)
        add_dependencies(unattended_run_test station-sim)
    endif()
endif()
