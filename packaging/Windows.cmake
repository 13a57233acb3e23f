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
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . COMPONENT program)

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
