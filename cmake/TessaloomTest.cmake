# tessaloom_add_test(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>] [TIMEOUT <s>])
# One executable per test class, registered with CTest. Tests run offscreen unless labelled x11; an
# x11 test starts an X server of its own (tests/common/PrivateXServer.h).
function(tessaloom_add_test name)
    cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE Qt6::Test ${T_LIBS})
    add_test(NAME ${name} COMMAND ${name})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    set(env "QT_QPA_PLATFORM=offscreen")
    if("x11" IN_LIST T_LABELS)
        set(env "")
    endif()
    set_tests_properties(${name} PROPERTIES
        TIMEOUT ${T_TIMEOUT}
        LABELS "${T_LABELS}"
        ENVIRONMENT "${env};QT_LOGGING_RULES=*.debug=false;TESSALOOM_DEVSERVER=$<TARGET_FILE:tessaloom-devserver>")
endfunction()
