# Tavisto's Qt window and the tavisto program.
if(KIT_BUILD_GUI)
    find_package(Qt6 REQUIRED COMPONENTS Widgets)
    add_library(tavisto_window STATIC
        DadevuvuDev.cpp AboutDlg.cpp TemplateFont.cpp ReaderScan.cpp ProgramCommandLine.cpp
        UnattendedRun.cpp TestRecord.cpp)
    target_include_directories(tavisto_window PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(tavisto_window PUBLIC Qt6::Widgets single_instance station_window station_run station_pcsc station_check
        station_line station_watch station_road
        dialog station_state Threads::Threads)
    # The caption's version comes from the project's version, as the program
    # file's version resource gives it on Windows.
    target_compile_definitions(tavisto_window PRIVATE
        TAVISTO_VERSION_MAJOR=${PROJECT_VERSION_MAJOR}
        TAVISTO_VERSION_MINOR=${PROJECT_VERSION_MINOR}
        TAVISTO_VERSION_TEXT="${PROJECT_VERSION}")

    add_executable(tavisto main.cpp)
    target_link_libraries(tavisto PRIVATE tavisto_window)
endif()
