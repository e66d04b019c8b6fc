# Included from rkt/CMakeLists.txt, so paths are taken from this file's folder.
add_library(rkt_usb STATIC
    ${CMAKE_CURRENT_LIST_DIR}/DriverFrame.cpp
    ${CMAKE_CURRENT_LIST_DIR}/DeviceInterface.cpp
    ${CMAKE_CURRENT_LIST_DIR}/TransferBuffer.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbDiscovery.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbControl.cpp
    ${CMAKE_CURRENT_LIST_DIR}/UsbPath.cpp)
target_include_directories(rkt_usb PUBLIC ${PROJECT_SOURCE_DIR})
# The USB stages report through rkt's catalogue, and the procedure in rkt_core
# calls them: the two static libraries need each other.
target_link_libraries(rkt_usb PUBLIC kit_common rkt_core)
