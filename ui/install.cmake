include(GNUInstallDirs)

if(TARGET tavisto)
    install(TARGETS tavisto RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES tavisto.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES tavisto.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
endif()
