# Installation on Linux, by hand or by the Debian package's build (debian/rules, through dh_auto_install).
#
#   cmake --install <build> --prefix /usr/local     the executable, desktop entry, metainfo, icons,
#                                                   manual page, README, guides, NEWS and copyright
#
# The Debian package adds its changelog and lintian overrides from debian/ itself.

include(GNUInstallDirs)

# Qt's project setup gives installed programs a search path of $ORIGIN/../lib; the installed one
# takes Qt from the system like any other program there.
set_target_properties(kellnerschloss PROPERTIES INSTALL_RPATH "")
install(TARGETS kellnerschloss RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kellnerschloss.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/invalid.kellnerschloss.kellnerschloss.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# The icon is drawn once as SVG; the bitmap sizes that menus and panels ask for are rendered from it.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
set(icon_svg ${CMAKE_CURRENT_LIST_DIR}/kellnerschloss.svg)
set(icon_pngs)
foreach(size 16 22 24 32 48 64 128 256)
  set(png ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}/kellnerschloss.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/packaging/icons/${size}x${size}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  install(FILES ${png} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  list(APPEND icon_pngs ${png})
endforeach()
add_custom_target(icons ALL DEPENDS ${icon_pngs})
install(FILES ${icon_svg} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

# The README, the guides for the staff, the technician and till software with their pictures, and
# NEWS: the quick start, the error messages, how to point port 1 at an adapter, what each version mends.
include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
kellner_install_docs(${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/NEWS DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence travels as the machine-readable copyright file, the one place Debian looks for it.
install(FILES ${PROJECT_SOURCE_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# Uncompressed, as man reads it anywhere; the Debian package compresses it with the documentation.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/kellnerschloss.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
