# What `cmake --install` puts on a camera's root file system (or a package).

install(TARGETS kivagent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS kivtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The agent's supervisor: the unit and the inittab line run the agent under it.
install(PROGRAMS ${PROJECT_SOURCE_DIR}/packaging/kivagent-supervise
        DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/kiv)

# The unit and the inittab line name the installed agent's and supervisor's
# absolute paths, so they are made at install time: `cmake --install
# --prefix P` counts.
# (DESTDIR stages a package and is not part of the path.)
install(CODE "
  set(sbin \"${CMAKE_INSTALL_SBINDIR}\")
  if(NOT IS_ABSOLUTE \"\${sbin}\")
    set(sbin \"\${CMAKE_INSTALL_PREFIX}/\${sbin}\")
  endif()
  set(KIV_INSTALLED_AGENT \"\${sbin}/kivagent\")
  set(libexec \"${CMAKE_INSTALL_LIBEXECDIR}\")
  if(NOT IS_ABSOLUTE \"\${libexec}\")
    set(libexec \"\${CMAKE_INSTALL_PREFIX}/\${libexec}\")
  endif()
  set(KIV_INSTALLED_SUPERVISOR \"\${libexec}/kiv/kivagent-supervise\")
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/kivagent.service.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/kivagent.service\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/inittab.example.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/inittab.example\" @ONLY)
  configure_file(\"${PROJECT_SOURCE_DIR}/packaging/S99kivagent.in\"
                 \"${PROJECT_BINARY_DIR}/packaging/S99kivagent\" @ONLY)
")
install(FILES ${PROJECT_BINARY_DIR}/packaging/kivagent.service DESTINATION ${KIV_SYSTEMD_UNIT_DIR})

set(KIV_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kiv.conf.example
              ${PROJECT_SOURCE_DIR}/packaging/kivagent.default
              ${PROJECT_BINARY_DIR}/packaging/inittab.example
        DESTINATION ${KIV_EXAMPLES_DIR})
# A busybox camera's /etc/init.d script; a firmware package copies it there.
install(PROGRAMS ${PROJECT_BINARY_DIR}/packaging/S99kivagent DESTINATION ${KIV_EXAMPLES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
foreach(page kivagent.8 kivtool.1 kiv.conf.5)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/${page}.in ${PROJECT_BINARY_DIR}/packaging/${page}
                 @ONLY)
  string(REGEX REPLACE ".*\\." "" section ${page})
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
