# Included from rkt/CMakeLists.txt, so paths are taken from this file's folder.
add_library(rkt_usb STATIC
    ${CMAKE_CURRENT_LIST_DIR}/DriverFrame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceInterface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TransferBuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbDiscovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbControl.cpp)
target_include_directories(rkt_usb PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(rkt_usb PUBLIC kit_common)
