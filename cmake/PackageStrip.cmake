# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files of the packages:
# strips every ELF file as dh_strip does, so the packages carry neither debug
# symbols nor the compiler's version strings (.comment) and the linker's
# .note section. A shared object keeps only the symbols it exports.
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
foreach(file IN LISTS staged)
    if(IS_SYMLINK "${file}")
        continue()
    endif()
    file(READ "${file}" magic LIMIT 4 HEX)
    if(NOT magic STREQUAL "7f454c46")
        continue()
    endif()
    set(options --remove-section=.comment --remove-section=.note)
    if(file MATCHES "\\.so(\\.[0-9]+)*$")
        list(APPEND options --strip-unneeded)
    endif()
    execute_process(COMMAND "${CPACK_KIT_STRIP}" ${options} "${file}"
        RESULT_VARIABLE status ERROR_VARIABLE error)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "strip ${file}: ${error}")
    endif()
endforeach()
