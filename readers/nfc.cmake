add_library(readers_nfc STATIC NfcFrame.cpp
    NfcSerialReader.cpp)
target_include_directories(readers_nfc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(readers_nfc PUBLIC serial kit_common)
