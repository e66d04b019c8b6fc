kit_add_test(NAME UsbSimTest LABEL rkt
    SOURCES UsbSimTest.cpp
    LIBS usb_sim test_support)
add_dependencies(UsbSimTest usb_reader_sim)
