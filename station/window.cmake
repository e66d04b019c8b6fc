# The window's steps that need no widget: kind selection, reset, scan result.
add_library(station_window STATIC KindSelection.cpp WindowSteps.cpp)
target_include_directories(station_window PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_window PUBLIC station_state dialog kit_common)

# Line mode's decisions: which arrival or departure starts what.
add_library(station_line STATIC LineMode.cpp)
target_include_directories(station_line PUBLIC ${PROJECT_SOURCE_DIR})
