kit_add_test(NAME UsbBuffersTest LABEL unit
    SOURCES UsbBuffersTest.cpp
    LIBS rkt_usb test_support)
kit_add_test(NAME UsbDriverTest LABEL rkt
    SOURCES UsbDriverTest.cpp
    LIBS rkt_usb usb_sim test_support)
kit_add_test(NAME UsbProcessTest LABEL rkt
    SOURCES UsbProcessTest.cpp
    LIBS rkt_core usb_sim test_support)
add_dependencies(UsbProcessTest rkt)
