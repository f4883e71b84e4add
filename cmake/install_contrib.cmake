# Install step for the scheduler files: fills in the program's installed
# path and installs the results. Runs inside cmake_install.cmake, where
# CMAKE_INSTALL_PREFIX is the prefix of this install (cmake --install
# --prefix, or the package's /usr) and DESTDIR, when set, is honoured by
# file(INSTALL). PELDRON_CONTRIB_SOURCE, PELDRON_CONTRIB_STAGE,
# PELDRON_BINDIR and PELDRON_DOCDIR are set by the rule before it.

# A directory given relative is under the prefix, as GNUInstallDirs means it.
function(peldron_under_prefix dir out)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()

peldron_under_prefix("${PELDRON_BINDIR}" bindir)
peldron_under_prefix("${PELDRON_DOCDIR}" docdir)
peldron_under_prefix("lib/systemd/system" unitdir)
set(PELDRON_PROGRAM "${bindir}/peldron")

file(MAKE_DIRECTORY "${PELDRON_CONTRIB_STAGE}")
configure_file("${PELDRON_CONTRIB_SOURCE}/peldron@.service.in"
               "${PELDRON_CONTRIB_STAGE}/peldron@.service" @ONLY)
configure_file("${PELDRON_CONTRIB_SOURCE}/peldron.cron.in"
               "${PELDRON_CONTRIB_STAGE}/peldron.cron" @ONLY)

file(INSTALL DESTINATION "${unitdir}" TYPE FILE
     FILES "${PELDRON_CONTRIB_STAGE}/peldron@.service"
           "${PELDRON_CONTRIB_SOURCE}/peldron@.timer")
file(INSTALL DESTINATION "${docdir}" TYPE FILE
     FILES "${PELDRON_CONTRIB_STAGE}/peldron.cron")
