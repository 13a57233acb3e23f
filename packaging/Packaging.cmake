# Installation and the Debian package.
#
#   cmake --install <build> --prefix /usr/local     the executable, desktop entry, metainfo, icons,
#                                                   manual page, README, copyright and changelog
#   (cd <build> && cpack -G DEB)                    the .deb (tools/package-test.sh builds and checks it)

include(GNUInstallDirs)

set(KELLNER_MAINTAINER "Kellnerschloss maintainers <maintainers@kellnerschloss.invalid>"
    CACHE STRING "Maintainer named in the Debian package")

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

# The README holds the quick start, the error messages and how to point port 1 at an adapter.
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
# The licence travels as the machine-readable copyright file, the one place Debian looks for it.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The manual page and the changelog are installed compressed, without a time stamp in the gzip
# header, so that two builds of the same source give the same package.
find_program(GZIP gzip REQUIRED)
configure_file(${CMAKE_CURRENT_LIST_DIR}/debian/changelog.in ${PROJECT_BINARY_DIR}/packaging/changelog.Debian @ONLY)
function(install_compressed source destination)
  get_filename_component(name ${source} NAME)
  set(gz ${PROJECT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${GZIP} -9 -n -c ${source} > ${gz}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  set(compressed_docs ${compressed_docs} ${gz} PARENT_SCOPE)
  install(FILES ${gz} DESTINATION ${destination})
endfunction()
install_compressed(${CMAKE_CURRENT_LIST_DIR}/kellnerschloss.1 ${CMAKE_INSTALL_MANDIR}/man1)
install_compressed(${PROJECT_BINARY_DIR}/packaging/changelog.Debian ${CMAKE_INSTALL_DOCDIR})
add_custom_target(docs ALL DEPENDS ${compressed_docs})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kellnerschloss)
install(FILES ${PROJECT_SOURCE_DIR}/docs/screenshot-line.png ${PROJECT_SOURCE_DIR}/docs/screenshot-polled.png
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kellnerschloss)
set(CPACK_PACKAGE_CONTACT "${KELLNER_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "key reader for waiter locks on serial port 1")
set(CPACK_PACKAGE_DESCRIPTION
    "Reads the key numbers that a waiter lock (Kellnerschloss) sends on serial
port 1 (/dev/ttyS0) and shows them in one window with German captions:
Orvelo keys and Dallas keys. The lock either sends lines by itself or is
polled ten times a second. Users need to be in the dialout group.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The libraries come from dpkg-shlibdeps; the font is the one the window's "MS Sans Serif" is laid out
# with on Linux (app/Fonts.cpp), which no library pulls in. Only fonts-liberation (1.x) ships Liberation
# Sans Narrow; fonts-liberation2 has no narrow face.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fonts-liberation")
include(CPack)
