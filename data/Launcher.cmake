# Writes the launcher for the prefix `cmake --install` installs to (data/CMakeLists.txt includes this
# from its install code). In: TESSALOOM_LAUNCHER_TEMPLATE, TESSALOOM_LAUNCHER, TESSALOOM_BUNDLE_ID and
# TESSALOOM_INSTALLED_EXECUTABLE.

# One argument of an Exec line: quoted, with the characters the quoting reserves escaped, a literal
# percent sign doubled and the escapes of a string value applied on top. The same rule as the
# autostart entry's (platform/loginitems/AutostartEntry), so that a prefix with a space or a quote
# (a home folder is enough) still gives a launcher that starts.
function(desktop_exec_argument out argument)
    string(REPLACE "\\" "\\\\" quoted "${argument}")
    string(REPLACE "\"" "\\\"" quoted "${quoted}")
    string(REPLACE "`" "\\`" quoted "${quoted}")
    string(REPLACE "$" "\\$" quoted "${quoted}")
    string(REPLACE "%" "%%" quoted "\"${quoted}\"")
    string(REPLACE "\\" "\\\\" value "${quoted}")
    string(REPLACE "\n" "\\n" value "${value}")
    string(REPLACE "\t" "\\t" value "${value}")
    string(REPLACE "\r" "\\r" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

desktop_exec_argument(TESSALOOM_LAUNCHER_EXEC "${TESSALOOM_INSTALLED_EXECUTABLE}")
configure_file("${TESSALOOM_LAUNCHER_TEMPLATE}" "${TESSALOOM_LAUNCHER}" @ONLY)
