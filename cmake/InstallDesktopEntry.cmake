# Install step: writes the desktop entry with the installed program's path in
# its Exec line and installs it into share/applications.
get_filename_component(_prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(_program "${_prefix}/bin/parlivox")
if(_program MATCHES "[\n\r\t]")
  message(FATAL_ERROR "The install prefix ${_prefix} cannot be named in a desktop entry")
endif()
# A path with characters the Exec line reserves goes in double quotes, with
# the quoting rule's escapes, and those escapes' backslashes escaped again as
# the entry's string values require.
set(PARLIVOX_DESKTOP_EXEC "${_program}")
if(NOT _program MATCHES "^[A-Za-z0-9/._+,=@-]+$")
  string(REPLACE "\\" "\\\\\\\\" _quoted "${_program}")
  string(REPLACE "\"" "\\\\\"" _quoted "${_quoted}")
  string(REPLACE "`" "\\\\`" _quoted "${_quoted}")
  string(REPLACE "$" "\\\\$" _quoted "${_quoted}")
  set(PARLIVOX_DESKTOP_EXEC "\"${_quoted}\"")
endif()
string(REPLACE "%" "%%" PARLIVOX_DESKTOP_EXEC "${PARLIVOX_DESKTOP_EXEC}")
configure_file("${PARLIVOX_DESKTOP_IN}" "${PARLIVOX_DESKTOP_OUT}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${PARLIVOX_DESKTOP_OUT}")
