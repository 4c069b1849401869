# The Debian package, built by CPack (`cpack -G DEB` in the build folder, or
# the `package` target).
#
# The package holds the installed base folder under /opt/sentaur, whatever
# CMAKE_INSTALL_PREFIX a plain install uses, plus what Debian asks of every
# package under /usr/share: the copyright file, the changelog and the lintian
# overrides for a base folder under /opt with its configuration in it. It
# has no maintainer scripts, so installing it writes only its own files;
# making it a system service stays the administrator's `sentaur -install`.

set(SENTAUR_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(SENTAUR_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)

# The Debian files are their own component, left out of a plain install
# (they belong to /usr/share, not to the base folder); only CPack asks for it.
set(SENTAUR_CHANGELOG_GZ ${SENTAUR_PACKAGING_OUT}/changelog.gz)
add_custom_command(OUTPUT ${SENTAUR_CHANGELOG_GZ}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${SENTAUR_PACKAGING_OUT}
  COMMAND ${GZIP_EXECUTABLE} -9nc ${SENTAUR_PACKAGING_DIR}/changelog > ${SENTAUR_CHANGELOG_GZ}
  DEPENDS ${SENTAUR_PACKAGING_DIR}/changelog)
add_custom_target(debian_changelog ALL DEPENDS ${SENTAUR_CHANGELOG_GZ})
install(FILES ${SENTAUR_PACKAGING_DIR}/copyright ${SENTAUR_CHANGELOG_GZ}
  DESTINATION /usr/share/doc/sentaur COMPONENT debian EXCLUDE_FROM_ALL)
install(FILES ${SENTAUR_PACKAGING_DIR}/lintian-overrides
  DESTINATION /usr/share/lintian/overrides RENAME sentaur
  COMPONENT debian EXCLUDE_FROM_ALL)

# Everything the package holds, so it can be built without the tests.
add_custom_target(package_contents)
add_dependencies(package_contents sentaur sentupd e7engine e7sigs manpage debian_changelog)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sentaur)
set(CPACK_PACKAGE_VENDOR "sentaur developers")
set(CPACK_PACKAGE_CONTACT "sentaur developers <sentaur@sentaur.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "virus-scanning engine host and its own service manager")
# The extended description, in lines short enough for package tools.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "sentaur loads a virus-scanning engine library, initialises it from its"
  "JSON configuration and reports the engine's version and the date and build"
  "of its signature database. It writes rotated, compressed logs with optional"
  "syslog output, runs an updater when the engine cannot start, and installs,"
  "starts, stops and watches itself as a system service."
  ""
  "The package installs the base folder /opt/sentaur: the service, the"
  "updater, the reference engine with its signature database and the sample"
  "configuration. Run /opt/sentaur/bin/sentaur -install to make it a service.")
# The package's base folder is /opt/sentaur whatever CMAKE_INSTALL_PREFIX
# says; installing through DESTDIR puts the absolute destinations (/usr/share)
# into the package rather than onto this system.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /opt/sentaur)
set(CPACK_PACKAGING_INSTALL_PREFIX /opt/sentaur)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_CMAKE_PROJECTS
  "${CMAKE_BINARY_DIR};sentaur;ALL;/"
  "${CMAKE_BINARY_DIR};sentaur;debian;/")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# dpkg keeps an administrator's changes to the configuration on upgrade.
configure_file(${SENTAUR_PACKAGING_DIR}/conffiles.in ${SENTAUR_PACKAGING_OUT}/conffiles @ONLY)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${SENTAUR_PACKAGING_OUT}/conffiles)

include(CPack)
