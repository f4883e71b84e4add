# Installation of everything besides the program, and the Debian package.
#
# Destinations are relative to the install prefix, so that a staged
# install (cmake --install --prefix DIR) and the package lay out the same
# tree. Tests and benchmarks have no install rules and stay out.

find_program(PELDRON_GZIP gzip REQUIRED)

# The man page is compressed at build time; -n keeps the name and time
# stamp out of the archive, so that rebuilding gives the same bytes.
set(PELDRON_MAN_PAGE ${CMAKE_CURRENT_SOURCE_DIR}/doc/peldron.1)
set(PELDRON_MAN_PAGE_GZ ${CMAKE_CURRENT_BINARY_DIR}/peldron.1.gz)
add_custom_command(
  OUTPUT ${PELDRON_MAN_PAGE_GZ}
  COMMAND ${PELDRON_GZIP} -9n -c ${PELDRON_MAN_PAGE} > ${PELDRON_MAN_PAGE_GZ}
  DEPENDS ${PELDRON_MAN_PAGE}
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(peldron_man_page ALL DEPENDS ${PELDRON_MAN_PAGE_GZ})

# The changelog, whose newest entry is also the project version (see
# CMakeLists.txt), compressed the same way; Debian wants it as
# changelog.gz for a package that is its own upstream.
set(PELDRON_CHANGELOG ${CMAKE_CURRENT_SOURCE_DIR}/doc/changelog)
set(PELDRON_CHANGELOG_GZ ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz)
add_custom_command(
  OUTPUT ${PELDRON_CHANGELOG_GZ}
  COMMAND ${PELDRON_GZIP} -9n -c ${PELDRON_CHANGELOG} > ${PELDRON_CHANGELOG_GZ}
  DEPENDS ${PELDRON_CHANGELOG}
  COMMENT "Compressing the changelog"
  VERBATIM)
add_custom_target(peldron_changelog ALL DEPENDS ${PELDRON_CHANGELOG_GZ})

install(FILES ${PELDRON_MAN_PAGE_GZ} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PELDRON_CHANGELOG_GZ} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME copyright)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

# A stripped program still carries the compilers' .comment and the
# section-less .note; neither is needed to run it (Debian's dh_strip drops
# both). Done whenever the install strips: the package, and
# cmake --install --strip.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment --remove-section=.note
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/peldron\"
      RESULT_VARIABLE peldron_objcopy_status)
    if(NOT peldron_objcopy_status EQUAL 0)
      message(FATAL_ERROR \"objcopy could not remove the unneeded sections\")
    endif()
  endif()")

# The units go where systemd looks for them under this prefix
# (/usr/local/lib/systemd/system is searched too), the crontab line beside
# the documentation. Both name the program where this same install puts
# it; the prefix is known only when the install runs (cmake --install
# --prefix, or the package's /usr), so they are filled in then.
install(CODE "
  set(PELDRON_CONTRIB_SOURCE \"${CMAKE_CURRENT_SOURCE_DIR}/contrib\")
  set(PELDRON_CONTRIB_STAGE \"${CMAKE_CURRENT_BINARY_DIR}/contrib\")
  set(PELDRON_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
  set(PELDRON_DOCDIR \"${CMAKE_INSTALL_DOCDIR}\")")
install(SCRIPT ${CMAKE_CURRENT_LIST_DIR}/install_contrib.cmake)
# The example ships as data to copy: its two folders, without the script
# that generated them.
install(DIRECTORY example/
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/example
        PATTERN generate.py EXCLUDE
        PATTERN .gitattributes EXCLUDE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME peldron)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "PELDRON developers <peldron@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "puts a fresh hint in front of a host program's prompts")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "PELDRON rebuilds the numbered language files of a host program (a bulletin\n"
  "board or similar) from pristine backups and puts a randomly chosen hint in\n"
  "front of 19 fixed prompts of each, so that callers see a new tip every day.\n"
  "It runs unattended from cron or a systemd timer: the units are in\n"
  "/usr/lib/systemd/system, a crontab line and an example in\n"
  "/usr/share/doc/peldron.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Depends is worked out from the libraries the program links (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The quick start converts line ends with unix2dos.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS dos2unix)
# The maintainer scripts: systemd learns of the units, and removing the
# package disables and removes the timers an operator enabled.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/postinst
    ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/prerm
    ${CMAKE_CURRENT_SOURCE_DIR}/contrib/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The package's times come from the sources, found when cpack runs (so a
# new commit needs no new configure): see cmake/cpack_time.cmake.
find_package(Git QUIET)
set(CPACK_PELDRON_GIT "${GIT_EXECUTABLE}")
set(CPACK_PELDRON_SOURCE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
set(CPACK_PROJECT_CONFIG_FILE "${CMAKE_CURRENT_LIST_DIR}/cpack_time.cmake")
include(CPack)
