# kit_add_test(NAME name LABEL label SOURCES ... LIBS ... [ENV var=value ...])
# One GoogleTest executable registered as one CTest entry, so each suite can
# own a private pcscd or a private COM_PORT_DIR for its whole run.
function(kit_add_test)
    cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
    # Not __FILE__: a compiler cache may make that path relative to the build.
    target_compile_definitions(${T_NAME} PRIVATE KIT_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_test(NAME ${T_NAME} COMMAND ${T_NAME})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 600)
    endif()
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
        ENVIRONMENT "KIT_BUILD_DIR=${PROJECT_BINARY_DIR};${T_ENV}")
endfunction()
