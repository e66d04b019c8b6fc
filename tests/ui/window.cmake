# The real window, offscreen, against a private pcscd and pseudo-terminals.
if(KIT_BUILD_GUI AND TARGET test_support_pcsc AND TARGET test_support_serial)
    find_package(Qt6 REQUIRED COMPONENTS Test)
    kit_add_test(NAME window_test LABEL gui SOURCES WindowTest.cpp
        LIBS tavisto_window test_support_pcsc test_support_serial test_support Qt6::Test
        ENV QT_QPA_PLATFORM=offscreen)
endif()
