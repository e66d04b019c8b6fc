kit_add_test(NAME UsbSimTest LABEL rkt
    SOURCES UsbSimTest.cpp
    LIBS usb_sim test_support)
add_dependencies(UsbSimTest usb_reader_sim)

add_library(usbip_test_host STATIC UsbIpHost.cpp)
target_link_libraries(usbip_test_host PUBLIC usbip_sim test_support kit_common)
target_include_directories(usbip_test_host PUBLIC ${PROJECT_SOURCE_DIR})
kit_add_test(NAME usbip_wire_test LABEL unit
    SOURCES UsbIpWireTest.cpp
    LIBS usbip_test_host kit_common)
kit_add_test(NAME usbip_adapter_test LABEL serial
    SOURCES UsbIpAdapterTest.cpp
    LIBS usbip_test_host)
kit_add_test(NAME usbip_ccid_test LABEL pcsc
    SOURCES UsbIpCcidTest.cpp
    LIBS usbip_test_host)
