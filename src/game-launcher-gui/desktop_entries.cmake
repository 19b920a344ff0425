# Desktop entries and icons for the programs a user starts from the installed tree. The
# entries name the installed executables by absolute path, so they are written when the tree
# is installed, for the prefix it is installed to (cmake --install --prefix <folder>).
set(desktop_icon_dir ${CMAKE_CURRENT_BINARY_DIR}/icons)
set(desktop_programs
  "pocklet-tessarine|pocklet-tessarine|Pocklet Tessarine|The Pocklet suite's launcher: updates, accounts and the programs|pocklet-tessarine"
  "pocklet-sync|pocklet-tessarine|Pocklet Sync|Carries the handheld's character to Planet Osta and back|Glimvale/pocklet-sync"
  "renewbox|renewbox|Renewbox|Keeps the Pocklet handheld's firmware current and backs up its flash|Update/renewbox"
  "vrel2|vrel2|vrel2|Runs the Pocklet handheld on the desktop|Vrel2/vrel2")
set(desktop_icons "")
foreach(entry IN LISTS desktop_programs)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 1 art)
  set(png ${desktop_icon_dir}/${name}.png)
  add_custom_command(
    OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${desktop_icon_dir}
    COMMAND ${RSVG_CONVERT} -w 256 -h 256 ${PROJECT_SOURCE_DIR}/assets/${art}.svg -o ${png}
    DEPENDS ${PROJECT_SOURCE_DIR}/assets/${art}.svg
    COMMENT "Rendering the ${name} icon"
    VERBATIM)
  list(APPEND desktop_icons ${png})
endforeach()
add_custom_target(desktop_icons ALL DEPENDS ${desktop_icons})
install(FILES ${desktop_icons} DESTINATION share/icons/hicolor/256x256/apps)

foreach(entry IN LISTS desktop_programs)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 name)
  list(GET fields 2 title)
  list(GET fields 3 comment)
  list(GET fields 4 executable)
  get_filename_component(folder "${executable}" DIRECTORY)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    get_filename_component(prefix \"\${prefix}\" ABSOLUTE)
    set(run_folder \"\${prefix}/${folder}\")
    string(REGEX REPLACE \"/$\" \"\" run_folder \"\${run_folder}\")
    file(MAKE_DIRECTORY \"\${prefix}/share/applications\")
    file(WRITE \"\${prefix}/share/applications/${name}.desktop\"
\"[Desktop Entry]
Type=Application
Name=${title}
Comment=${comment}
Exec=\\\"\${prefix}/${executable}\\\"
Path=\${run_folder}
Icon=\${prefix}/share/icons/hicolor/256x256/apps/${name}.png
Terminal=false
Categories=Game;Utility;
\")
    message(STATUS \"Installing: \${prefix}/share/applications/${name}.desktop\")")
endforeach()
