# Run by `cmake --install`: links bin/dalmet-desktop to the program in its folder and writes the desktop
# entry with the installed program's path. DALMET_INSTALL_DIR and DALMET_DESKTOP_ENTRY come from the build.
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")

file(RELATIVE_PATH target "${CMAKE_INSTALL_PREFIX}/bin" "${CMAKE_INSTALL_PREFIX}/${DALMET_INSTALL_DIR}/dalmet-desktop")
file(MAKE_DIRECTORY "${root}/bin")
message(STATUS "Installing: ${root}/bin/dalmet-desktop -> ${target}")
file(CREATE_LINK "${target}" "${root}/bin/dalmet-desktop" SYMBOLIC)

# The program's path as one quoted argument of Exec: inside the quotes a backslash, double quote, backquote
# and dollar sign are escaped; then the value's own escaping doubles every backslash, and a percent sign
# is written twice so that it is no field code.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/dalmet-desktop")
string(REPLACE "\\" "\\\\" exec "${exec}")
foreach(special "\"" "`" "$")
  string(REPLACE "${special}" "\\${special}" exec "${exec}")
endforeach()
string(REPLACE "\\" "\\\\" exec "\"${exec}\"")
string(REPLACE "%" "%%" exec "${exec}")

file(READ "${DALMET_DESKTOP_ENTRY}" entry)
string(REPLACE "@DALMET_EXEC@" "${exec}" entry "${entry}")
message(STATUS "Installing: ${root}/share/applications/app.dalmet.desktop.desktop")
file(WRITE "${root}/share/applications/app.dalmet.desktop.desktop" "${entry}")
