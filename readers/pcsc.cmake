add_library(readers_pcsc STATIC PcscReader.cpp PcscdProbe.cpp)
target_include_directories(readers_pcsc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(readers_pcsc PUBLIC kit_common PkgConfig::PCSC)
