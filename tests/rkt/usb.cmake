# The library comes with the rkt program; these tests also build it when the
# program's folder does not include it yet.
if(NOT TARGET rkt_usb)
    include(${PROJECT_SOURCE_DIR}/rkt/usb/usb.cmake)
endif()

kit_add_test(NAME UsbBuffersTest LABEL unit
    SOURCES UsbBuffersTest.cpp
    LIBS rkt_usb test_support)
kit_add_test(NAME UsbDriverTest LABEL rkt
    SOURCES UsbDriverTest.cpp
    LIBS rkt_usb usb_sim test_support)
