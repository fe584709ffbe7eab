# Run by `cmake --install` after the variables PELNIX_ENTRY_* are set (CMakeLists.txt here): writes
# the desktop entry with the absolute path of the installed program and installs it. Only the
# install step knows that path, since `cmake --install --prefix` chooses the prefix then; a bare
# "pelnix" would start only where the prefix's bin/ is on the desktop session's PATH, and the
# desktop hides an entry whose program it cannot find.

set(bindir "${PELNIX_ENTRY_BINDIR}")
if(NOT IS_ABSOLUTE "${bindir}")
  set(bindir "${CMAKE_INSTALL_PREFIX}/${bindir}")
endif()
set(program "${bindir}/pelnix")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break: ${program}")
endif()

# The Exec key as freedesktop.org's desktop entry rules write an argument: quoted when it holds
# anything but plain characters, with ", `, $ and \ escaped inside the quotes; then the string
# value's own escape of \, and %% for a literal %.
set(exec "${program}")
if(exec MATCHES "[^-A-Za-z0-9/._+]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" PELNIX_EXEC "${exec}")

set(PELNIX_APP_ID "${PELNIX_ENTRY_APP_ID}")
# One file per destination, so that installs of one build into two prefixes at once do not meet.
string(MD5 destination "$ENV{DESTDIR}${program}")
set(entry "${PELNIX_ENTRY_WORK}/${destination}/${PELNIX_APP_ID}.desktop")
configure_file("${PELNIX_ENTRY_TEMPLATE}" "${entry}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${PELNIX_ENTRY_DATADIR}/applications" TYPE FILE
     FILES "${entry}")
