# The window's logic without Qt: kind selection, the window's own steps, the
# beep and the single-instance lock.
find_package(ALSA REQUIRED)
add_library(ui_core STATIC KindSelection.cpp WindowSteps.cpp Beep.cpp SingleInstance.cpp)
target_include_directories(ui_core PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ui_core PUBLIC station_state dialog PRIVATE ALSA::ALSA)
