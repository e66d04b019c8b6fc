# cmake -DGROFF=groff -DPAGES="a.1;b.1" -P CheckManPages.cmake
# Fails when a page cannot be rendered or groff warns about anything in it
# (-ww: all warnings; groff still exits with 0 after a warning).
if(NOT GROFF)
    message(FATAL_ERROR "groff is missing (Debian package groff-base)")
endif()
if(NOT PAGES)
    message(FATAL_ERROR "no manual pages given")
endif()
set(failed FALSE)
foreach(page IN LISTS PAGES)
    execute_process(COMMAND ${GROFF} -ww -man -Tutf8 -z ${page}
        RESULT_VARIABLE status ERROR_VARIABLE warnings OUTPUT_QUIET)
    if(NOT status EQUAL 0 OR NOT warnings STREQUAL "")
        message(SEND_ERROR "${page}: groff status ${status}\n${warnings}")
        set(failed TRUE)
    else()
        message(STATUS "${page}: no warnings")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "manual pages with warnings")
endif()
