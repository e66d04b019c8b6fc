add_library(station_pcsc STATIC EscapeHint.cpp PcscDiscovery.cpp PcscTest.cpp PageStep.cpp TestLog.cpp
    UnrestoredPages.cpp WholeAppend.cpp)
target_include_directories(station_pcsc PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_pcsc PUBLIC station_state readers_pcsc)

# tavisto --check: the verdicts (pure) and the facts they are drawn from.
# udev's properties of a device (ModemManager's mark) come from libudev.
pkg_check_modules(UDEV REQUIRED IMPORTED_TARGET libudev)
add_library(station_check STATIC StationCheck.cpp StationFacts.cpp)
target_include_directories(station_check PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_check PUBLIC station_pcsc serial beep kit_common
    PRIVATE PkgConfig::UDEV)

# Readers arriving and leaving: pcsc-lite's notification, udev, COM_PORT_DIR.
add_library(station_watch STATIC ReaderLists.cpp PcscWatch.cpp SerialWatch.cpp)
target_include_directories(station_watch PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_watch PUBLIC station_line readers_pcsc serial PRIVATE PkgConfig::UDEV)
