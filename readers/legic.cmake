add_library(readers_legic STATIC LegicFrame.cpp
    LegicSerialReader.cpp)
target_include_directories(readers_legic PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(readers_legic PUBLIC serial kit_common)
