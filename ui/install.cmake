include(GNUInstallDirs)

if(TARGET tavisto)
    install(TARGETS tavisto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT kit)
    install(FILES tavisto.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications
        COMPONENT kit)
    install(FILES tavisto.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
        COMPONENT kit)
endif()
