# The Debian packages: `cpack -G DEB` in the build directory makes
#   reader-kit_<version>_<arch>.deb      component kit: the operator's programs
#                                        (tavisto, rkt, com-ports), the udev
#                                        rule, desktop entry, icon, manual pages
#   reader-kit-sim_<version>_<arch>.deb  component sim: the simulated station
#                                        (station-sim, make-sample-image, the
#                                        pcscd reader driver, default.station)
# so a production station installs reader-kit alone and the simulation tools
# stay off its PATH. An install rule joins a package by its COMPONENT; a rule
# without one is in neither (`cmake --install` still installs it).
# The packages to ship come from the Debian build, which has Debian's flags
# and the prefix /usr (scripts/build-debs.sh, cmake/DebianBuild.cmake).

include(GNUInstallDirs)

set(KIT_PACKAGE_MAINTAINER "Reader kit maintainers <reader-kit@example.com>"
    CACHE STRING "Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME reader-kit)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${KIT_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# Stripped as dh_strip strips (cmake/PackageStrip.cmake): CPack's own strip
# keeps the compiler's .comment and .note sections.
set(CPACK_STRIP_FILES OFF)
set(CPACK_PRE_BUILD_SCRIPTS ${PROJECT_SOURCE_DIR}/cmake/PackageStrip.cmake)
set(CPACK_KIT_STRIP ${CMAKE_STRIP})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kit sim)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps adds the libraries the programs link (Qt 6, pcsc-lite,
# ALSA, the C++ runtime); the packages below are what they need at run
# time without linking them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
# Maintainer scripts as they are in packaging/, mode 0755, nothing added.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line of a description is the synopsis; CPack indents the rest.
# Lines stay under 80 columns, as dpkg and apt show them.

set(CPACK_DEBIAN_KIT_PACKAGE_NAME reader-kit)
# pcscd and its CCID driver reach the USB readers; fonts-wine gives the
# window its Tahoma metrics.
set(CPACK_DEBIAN_KIT_PACKAGE_DEPENDS "pcscd, libccid, fonts-wine")
set(CPACK_COMPONENT_KIT_DESCRIPTION
    "Production test station and firmware tool for smart-card readers
Tavisto tests Varnex Series and NFC readers (USB through pcsc-lite, serial)
and LEGIC modules on the production line and logs each test; rkt writes
firmware images into the readers over USB or a serial port; com-ports maps
COM names to serial adapters.")
# postinst and postrm reload udev and mark (or free) the serial adapters
# plugged in when the udev rule comes (or goes).
set(CPACK_DEBIAN_KIT_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/reader-kit/postinst
    ${PROJECT_SOURCE_DIR}/packaging/reader-kit/postrm)

set(CPACK_DEBIAN_SIM_PACKAGE_NAME reader-kit-sim)
# station-sim runs a private pcscd of its own.
set(CPACK_DEBIAN_SIM_PACKAGE_DEPENDS "reader-kit (= ${PROJECT_VERSION}), pcscd")
set(CPACK_COMPONENT_SIM_DESCRIPTION
    "Simulated reader station for the reader production kit
station-sim brings up simulated USB and serial readers (a private pcscd,
pseudo-terminals, a simulated USB reader driver) and runs a command inside
them; make-sample-image writes firmware images for rkt. For development,
tests and training, not for a production station.")

# What Debian asks of every package: the copyright file and the changelog,
# compressed with -9n (no name or time stamp, so every build is the same),
# in /usr/share/doc/<package>/; and lintian's overrides, each with its
# reason (README, "Debian packages and manual pages").
set(kit_changelog ${PROJECT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${kit_changelog}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging
    COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog > ${kit_changelog}
    DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_changelog ALL DEPENDS ${kit_changelog})
foreach(component kit sim)
    string(TOUPPER ${component} upper)
    set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
    install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${kit_changelog}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/reader-kit-sim/lintian-overrides
    RENAME reader-kit-sim DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides COMPONENT sim)

include(CPack)
