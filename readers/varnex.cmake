# The frame codec stands alone: the firmware tool links it without the
# serial port or PC/SC.
add_library(readers_varnex_frame STATIC VarnexFrame.cpp)
target_include_directories(readers_varnex_frame PUBLIC ${PROJECT_SOURCE_DIR})

add_library(readers_varnex STATIC VarnexSerialReader.cpp)
target_include_directories(readers_varnex PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(readers_varnex PUBLIC readers_varnex_frame serial kit_common)
