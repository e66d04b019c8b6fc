add_library(station_serial STATIC SerialDrivers.cpp PortProbes.cpp SerialSweep.cpp SerialTests.cpp)
target_include_directories(station_serial PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_serial PUBLIC station_state station_pcsc readers_varnex readers_nfc
    readers_legic serial dialog kit_common)

# Line mode's scan of one arrived reader's road.
add_library(station_road STATIC RoadScan.cpp)
target_include_directories(station_road PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_road PUBLIC station_line station_serial station_pcsc serial)
