# What `cmake --install` puts where, and the .deb that CPack builds from the
# same rules (`cpack` in the build folder, or scripts/package).
#
#   bin/ZRVuzaradUZ
#   lib/<multiarch>/tolvar-scanner/libtolvar-window.so   (the window, loaded when there is a display)
#   share/applications/com.tolvar.ScannerUpgrade.desktop
#   share/metainfo/com.tolvar.ScannerUpgrade.metainfo.xml
#   share/icons/hicolor/scalable/apps/com.tolvar.ScannerUpgrade.svg
#   share/man/man1/ZRVuzaradUZ.1.gz
#   share/dbus-1/services/ZRVuzaradUZ.Application.service
#   share/doc/tolvar-scanner/{README.md,copyright,changelog.gz}
#   share/tolvar-scanner/README   (the installed data folder)
#   <udev rules folder>/70-tolvar-scanner.rules
#
# The program counts as installed when share/tolvar-scanner exists beside its
# bin folder (src/platform/program_folder.h); the virtual scanner and the
# tests are not installed.
include(GNUInstallDirs)

set(linux_data ${CMAKE_SOURCE_DIR}/data/linux)
set(deb_data ${CMAKE_SOURCE_DIR}/data/deb)
set(staged ${CMAKE_BINARY_DIR}/install-data)

# Empty: udev's own folder as udev.pc gives it (/lib/udev/rules.d on Debian
# 12), else lib/udev/rules.d under the prefix (udev reads
# /usr/local/lib/udev/rules.d too).
set(TOLVAR_UDEV_RULES_DIR "" CACHE STRING
    "Folder of the udev rule, relative to the install prefix unless absolute (empty: udev's own)")
set(udev_rules_folder ${TOLVAR_UDEV_RULES_DIR})
if(NOT udev_rules_folder)
  pkg_get_variable(udev_folder udev udevdir)
  if(udev_folder)
    set(udev_rules_folder ${udev_folder}/rules.d)
  else()
    set(udev_rules_folder lib/udev/rules.d)
  endif()
endif()

# Man page and changelog, compressed as Debian wants them (gzip -9n: no name,
# no time stamp, so the package builds the same every time).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(gzipped)
foreach(pair "${linux_data}/ZRVuzaradUZ.1|ZRVuzaradUZ.1.gz" "${deb_data}/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 source)
  list(GET pair 1 name)
  add_custom_command(OUTPUT ${staged}/${name}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${staged}
    COMMAND sh -c "\"$1\" -9nc \"$2\" > \"$3\"" sh ${GZIP_PROGRAM} ${source} ${staged}/${name}
    DEPENDS ${source} VERBATIM)
  list(APPEND gzipped ${staged}/${name})
endforeach()
add_custom_target(install_data ALL DEPENDS ${gzipped})

install(TARGETS ZRVuzaradUZ RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tolvar_window_module LIBRARY DESTINATION ${TOLVAR_MODULE_DIR})
install(FILES ${linux_data}/com.tolvar.ScannerUpgrade.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${linux_data}/com.tolvar.ScannerUpgrade.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/com.tolvar.ScannerUpgrade.svg
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${staged}/ZRVuzaradUZ.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_SOURCE_DIR}/README.md ${deb_data}/copyright ${staged}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tolvar-scanner)
install(FILES ${linux_data}/data-folder-README RENAME README
        DESTINATION ${CMAKE_INSTALL_DATADIR}/tolvar-scanner)
install(FILES ${linux_data}/70-tolvar-scanner.rules DESTINATION ${udev_rules_folder})

# The D-Bus service file names the installed program, so it is written when
# installing, with the prefix of that install (a package's, not the build's).
install(CODE "
  file(READ \"${linux_data}/ZRVuzaradUZ.Application.service.in\" text)
  string(REPLACE \"@TOLVAR_BINDIR@\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\" text \"\${text}\")
  file(WRITE \"${staged}/ZRVuzaradUZ.Application.service\" \"\${text}\")
")
install(FILES ${staged}/ZRVuzaradUZ.Application.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/dbus-1/services)

# --- The Debian package
set(TOLVAR_DEB_MAINTAINER "Tolvar Mobile Scanner maintainers <maintainers@tolvar.example>"
    CACHE STRING "Maintainer field of the .deb")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tolvar-scanner)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${TOLVAR_DEB_MAINTAINER})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
# Installed with DESTDIR under prefix /usr, so that the service file and the
# absolute udev folder come out right.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS fonts-wqy-microhei)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware upgrade utility for Tolvar Mobile Scanner handhelds")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "\
Writes new firmware into Tolvar Mobile Scanner handheld barcode scanners and
into the scan engines and readers that share their boot loaders, over the
scanner's USB virtual COM port, a serial port or its USB data pipe. It finds
the scanner, identifies it, checks that the firmware file suits it and sends
the firmware with the protocol of the scanner's boot loader, in a window or
unattended.
.
A udev rule gives the user at the seat access to the scanner and keeps
ModemManager away from it.")
include(CPack)
