# cmake -C cmake/DebianBuild.cmake: the build the Debian packages come from
# (scripts/build-debs.sh). An initial cache, so the flags are in place before
# the first target is made; a build configured without it (the developers',
# a user's own) gets none of this.
#
# - Debian's compiler and linker flags as dpkg-buildflags gives them, with
#   every hardening feature it knows (hardening=+all): -D_FORTIFY_SOURCE=2,
#   -fstack-protector-strong, -Werror=format-security, -z relro and -z now
#   (bindnow); PIE is the compiler's default. CMake reads no CPPFLAGS, so the
#   preprocessor's flags go with the compilers', as debhelper does it. The
#   build type stays Release (-O3 -DNDEBUG after Debian's -O2), the flags of
#   a user's Release build.
# - The prefix /usr, so GNUInstallDirs gives Debian's multiarch library
#   directory: the pcscd plugin of the simulated station sits in a private
#   directory ldconfig never reads (/usr/lib/<triplet>/reader-kit), and CPack
#   writes no ldconfig call for it.
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
# Debugging information would only be stripped again: the kit ships no
# -dbgsym packages, and CI's Release build stays as fast as before.
set(ENV{DEB_CFLAGS_MAINT_STRIP} "-g")
set(ENV{DEB_CXXFLAGS_MAINT_STRIP} "-g")
foreach(flag CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
    # From the source directory: dpkg-buildflags maps that path to "."
    # (-ffile-prefix-map), so no build path is compiled in.
    execute_process(COMMAND dpkg-buildflags --get ${flag}
        WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
        OUTPUT_VARIABLE ${flag} OUTPUT_STRIP_TRAILING_WHITESPACE
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "dpkg-buildflags --get ${flag} failed (package dpkg-dev)")
    endif()
endforeach()

set(CMAKE_C_FLAGS "${CFLAGS} ${CPPFLAGS}" CACHE STRING "Debian's C flags" FORCE)
set(CMAKE_CXX_FLAGS "${CXXFLAGS} ${CPPFLAGS}" CACHE STRING "Debian's C++ flags" FORCE)
foreach(kind EXE SHARED MODULE)
    set(CMAKE_${kind}_LINKER_FLAGS "${LDFLAGS}" CACHE STRING "Debian's linker flags" FORCE)
endforeach()
set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Where the packages install" FORCE)
set(CMAKE_BUILD_TYPE Release CACHE STRING "")
# The package tests hold such a build to lintian --pedantic.
set(KIT_DEBIAN_BUILD ON CACHE BOOL "Built with Debian's flags for the packages" FORCE)
