kit_add_test(NAME station_sim_file_test LABEL unit
    SOURCES StationFileTest.cpp
    LIBS station_sim_lib rkt_sample test_support)

add_library(station_sim_process STATIC StationProcess.cpp)
target_include_directories(station_sim_process PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(station_sim_process PUBLIC test_support)

# station-sim as a program: the station it brings up, statuses, signals, teardown.
kit_add_test(NAME station_sim_test LABEL pcsc TIMEOUT 300
    SOURCES StationSimTest.cpp
    LIBS station_sim_process test_support PkgConfig::PCSC)
add_dependencies(station_sim_test station-sim)

# rkt and Tavisto's Varnex serial driver inside the default station, with the
# sample images.
kit_add_test(NAME station_sim_rkt_test LABEL rkt TIMEOUT 300
    SOURCES StationRktTest.cpp
    LIBS station_sim_process rkt_core readers_varnex test_support)
add_dependencies(station_sim_rkt_test station-sim rkt make-sample-image)

# cmake --install into a fresh prefix, and the installed station-sim at work.
kit_add_test(NAME station_sim_install_test LABEL pcsc TIMEOUT 300
    SOURCES StationInstallTest.cpp
    LIBS station_sim_process test_support
    ENV "KIT_CMAKE=${CMAKE_COMMAND}" "KIT_BUILD_GUI=${KIT_BUILD_GUI}")
add_dependencies(station_sim_install_test station-sim rkt make-sample-image ifdsim com-ports)
if(TARGET tavisto)
    add_dependencies(station_sim_install_test tavisto)
endif()

# Tavisto's own scan inside the simulated station.
kit_add_test(NAME station_sim_scan_test LABEL pcsc TIMEOUT 300
    SOURCES StationScanTest.cpp
    LIBS station_sim_process station_serial station_pcsc dialog test_support)
add_dependencies(station_sim_scan_test station-sim)

# tavisto --run inside simulated stations. Two entries, so the long run of
# the default station (its sweep waits out the probes of every port) and the
# small stations of the card cases go side by side.
if(TARGET tavisto)
    kit_add_test(NAME station_sim_tavisto_test LABEL gui TIMEOUT 600
        SOURCES StationTavistoTest.cpp
        LIBS station_sim_process test_support test_support_json test_support_pcsc
        ENV "GTEST_FILTER=StationTavisto.EveryKind*")
    kit_add_test(NAME station_sim_tavisto_cards_test LABEL gui TIMEOUT 600
        SOURCES StationTavistoTest.cpp
        LIBS station_sim_process test_support test_support_json test_support_pcsc
        ENV "GTEST_FILTER=-StationTavisto.EveryKind*")
    add_dependencies(station_sim_tavisto_test station-sim tavisto)
    add_dependencies(station_sim_tavisto_cards_test station-sim tavisto)
endif()

# The cards station-sim's record tells of.
kit_add_test(NAME station_sim_card_record_test LABEL unit
    SOURCES CardRecordTest.cpp
    LIBS station_sim_lib)
