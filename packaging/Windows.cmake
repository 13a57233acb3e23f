# The Windows build (tools/windows-build.sh drives it): the program's resources, its deploy folder, the
# folder of test programs, and the packages.
#
#   cmake --install <build> --prefix <deploy> --strip                      kellnerschloss.exe with every
#                                                                          DLL it loads beside it
#   cmake --install <build> --prefix <folder> --strip --component tests    the test programs, the same
#                                                                          way, for Wine or Windows
#   (cd <build> && cpack)                                                  the portable zip
#   makensis -INPUTCHARSET UTF8 -DFILES=<list of the deploy folder's files>
#            <build>/packaging/windows/kellnerschloss.nsi                  the installer

set(KELLNER_WINDOWS_NAME "Kellnerschloss Schlüsselleser")
# The publisher that Windows names in the list of installed programs and in the executable's
# properties: the project itself.
set(KELLNER_WINDOWS_PUBLISHER "Kellnerschloss")
set(KELLNER_WINDOWS_PACKAGE kellnerschloss-${PROJECT_VERSION}-win64)
set(windows_dir ${PROJECT_BINARY_DIR}/packaging/windows)

# The icon: the bitmaps of the Linux icon theme's sizes that Windows asks for, from the one SVG, in one
# .ico; the resource compiler takes it into the executable, where Explorer, the taskbar and the
# installer find it.
find_program(RSVG_CONVERT rsvg-convert REQUIRED)
find_program(IMAGEMAGICK_CONVERT convert REQUIRED)
set(icon_svg ${CMAKE_CURRENT_LIST_DIR}/kellnerschloss.svg)
set(icon_ico ${windows_dir}/kellnerschloss.ico)
set(icon_pngs)
foreach(size 16 24 32 48 64 128 256)
  set(png ${windows_dir}/icon-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${windows_dir}
    COMMAND ${RSVG_CONVERT} --width ${size} --height ${size} --output ${png} ${icon_svg}
    DEPENDS ${icon_svg}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
add_custom_command(OUTPUT ${icon_ico}
  COMMAND ${IMAGEMAGICK_CONVERT} ${icon_pngs} ${icon_ico}
  DEPENDS ${icon_pngs}
  COMMENT "Combining the icons into kellnerschloss.ico"
  VERBATIM)
add_custom_target(windows_icon DEPENDS ${icon_ico})

# The version resource and the icon: Explorer's properties show them, and Qt takes the icon named
# IDI_ICON1 for the program's windows. The version's four numbers are the project's, missing ones 0.
set(version_fields)
foreach(part MAJOR MINOR PATCH TWEAK)
  if(PROJECT_VERSION_${part} STREQUAL "")
    list(APPEND version_fields 0)
  else()
    list(APPEND version_fields ${PROJECT_VERSION_${part}})
  endif()
endforeach()
list(JOIN version_fields "," version_fields)
string(REPLACE "," "." version_fields_dotted ${version_fields})
file(STRINGS ${PROJECT_SOURCE_DIR}/LICENSE copyright REGEX "^Copyright " LIMIT_COUNT 1)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/kellnerschloss.rc.in ${windows_dir}/kellnerschloss.rc @ONLY)
target_sources(kellnerschloss PRIVATE ${windows_dir}/kellnerschloss.rc)
set_source_files_properties(${windows_dir}/kellnerschloss.rc TARGET_DIRECTORY kellnerschloss
  PROPERTIES OBJECT_DEPENDS ${icon_ico})
add_dependencies(kellnerschloss windows_icon)

# The MinGW runtime that every program of this build loads: Debian's posix variants, from the
# compiler's own folders. libstdc++-6.dll comes with 20 MB of symbols that no user needs.
set(runtime_dlls)
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no ${dll}")
  endif()
  set(stripped ${windows_dir}/runtime/${dll})
  add_custom_command(OUTPUT ${stripped}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${windows_dir}/runtime
    COMMAND ${CMAKE_STRIP} --strip-unneeded -o ${stripped} ${found}
    DEPENDS ${found}
    COMMENT "Stripping ${dll}"
    VERBATIM)
  list(APPEND runtime_dlls ${stripped})
endforeach()
add_custom_target(windows_runtime ALL DEPENDS ${runtime_dlls})

# A program's folder: Qt's DLLs and the MinGW runtime beside the executables, the plugins in the
# subfolders where Qt looks for them next to the program. The windows platform draws on the screen;
# the Vista style gives the widgets the look of the system's own.
function(kellner_install_windows_runtime)
  cmake_parse_arguments(PARSE_ARGV 0 arg "EXCLUDE_FROM_ALL" "COMPONENT" "MODULES;PLATFORMS")
  set(exclude)
  if(arg_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  foreach(module ${arg_MODULES})
    install(FILES $<TARGET_FILE:Qt6::${module}> DESTINATION . COMPONENT ${arg_COMPONENT} ${exclude})
  endforeach()
  foreach(platform ${arg_PLATFORMS})
    install(FILES $<TARGET_FILE:Qt6::${platform}> DESTINATION platforms COMPONENT ${arg_COMPONENT} ${exclude})
  endforeach()
  install(FILES $<TARGET_FILE:Qt6::QWindowsVistaStylePlugin> DESTINATION styles COMPONENT ${arg_COMPONENT} ${exclude})
  install(FILES ${runtime_dlls} DESTINATION . COMPONENT ${arg_COMPONENT} ${exclude})
endfunction()

install(TARGETS kellnerschloss RUNTIME DESTINATION . COMPONENT program)
kellner_install_windows_runtime(COMPONENT program MODULES Core Gui Widgets SerialPort
  PLATFORMS QWindowsIntegrationPlugin)
include(${CMAKE_CURRENT_LIST_DIR}/Docs.cmake)
kellner_install_docs(. COMPONENT program)
# Windows opens a file by its extension.
install(FILES ${PROJECT_SOURCE_DIR}/NEWS DESTINATION . RENAME NEWS.txt COMPONENT program)
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT program)

# The licences of the libraries shipped beside the program, with their notices, as Debian's own
# packages of the same sources carry them on the building machine; the overview names the sources and
# how to build and replace the libraries, and the installer shows it.
function(kellner_debian_version package variable)
  execute_process(COMMAND dpkg-query -W -f=\${source:Version} ${package}
    OUTPUT_VARIABLE version RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed OR version STREQUAL "")
    message(FATAL_ERROR "${package} is not installed: its notices go into the Windows packages (tools/setup.sh installs it)")
  endif()
  set(${variable} ${version} PARENT_SCOPE)
endfunction()
kellner_debian_version(libqt6core6 qtbase_version)
kellner_debian_version(libqt6serialport6 qtserialport_version)
kellner_debian_version(gcc-mingw-w64-x86-64-posix-runtime gcc_version)
kellner_debian_version(mingw-w64-x86-64-dev mingw_version)
# The notices must be those of the Qt release the kit holds.
foreach(version ${qtbase_version} ${qtserialport_version})
  if(NOT version MATCHES "^${Qt6_VERSION}[+-]")
    message(FATAL_ERROR "Debian's Qt here is ${version}, the kit's ${Qt6_VERSION}: the packages' notices would not be the kit's")
  endif()
endforeach()
set(licenses_dir ${windows_dir}/licenses)
foreach(text
    "LGPL-3.txt=/usr/share/common-licenses/LGPL-3"
    "GPL-3.txt=/usr/share/common-licenses/GPL-3"
    "Qt-qtbase-copyright.txt=/usr/share/doc/libqt6core6/copyright"
    "Qt-qtserialport-copyright.txt=/usr/share/doc/libqt6serialport6/copyright"
    "GCC-runtime-copyright.txt=/usr/share/doc/gcc-mingw-w64-base/copyright"
    "MinGW-w64-copyright.txt=/usr/share/doc/mingw-w64-common/copyright"
    "qt-kit/no-wintab.patch=${CMAKE_CURRENT_LIST_DIR}/windows/qt-kit/no-wintab.patch"
    "qt-kit/configure-qtbase.sh=${CMAKE_CURRENT_LIST_DIR}/windows/qt-kit/configure-qtbase.sh"
    "qt-kit/mingw64-posix.cmake=${PROJECT_SOURCE_DIR}/cmake/mingw64-posix.cmake")
  string(REGEX REPLACE "=.*" "" name "${text}")
  string(REGEX REPLACE "^[^=]*=" "" source "${text}")
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "${source} is missing: its text goes into the Windows packages")
  endif()
  configure_file(${source} ${licenses_dir}/${name} COPYONLY)
endforeach()
file(READ ${PROJECT_SOURCE_DIR}/LICENSE project_licence)
string(STRIP "${project_licence}" project_licence)
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/licenses/README.txt.in ${licenses_dir}/README.txt @ONLY)
install(DIRECTORY ${licenses_dir}/ DESTINATION licenses COMPONENT program)

# The test programs are run with "-platform offscreen" (Wine passes no QT_QPA_PLATFORM to them); the
# windows platform is there for the programs that a test starts without options.
kellner_install_windows_runtime(COMPONENT tests EXCLUDE_FROM_ALL MODULES Core Gui Widgets SerialPort Test
  PLATFORMS QOffscreenIntegrationPlugin QWindowsIntegrationPlugin)

# The portable zip: the deploy folder as one folder, unpacked anywhere and started from there.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME kellnerschloss)
set(CPACK_PACKAGE_FILE_NAME ${KELLNER_WINDOWS_PACKAGE})
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_COMPONENTS_ALL program)
set(CPACK_STRIP_FILES ON)
include(CPack)

# The installer's script; tools/windows-build.sh runs makensis on it with the deploy folder and the
# list of its files.
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/kellnerschloss.nsi.in ${windows_dir}/kellnerschloss.nsi @ONLY)
