# What `cmake --install` puts on a camera's root file system (or a package).

install(TARGETS kivagent RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR})
install(TARGETS kivtool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The unit names the installed agent's path; the absolute form of the sbin
# directory is what systemd needs.
set(KIV_INSTALLED_AGENT ${CMAKE_INSTALL_FULL_SBINDIR}/kivagent)
configure_file(${PROJECT_SOURCE_DIR}/packaging/kivagent.service.in
               ${PROJECT_BINARY_DIR}/packaging/kivagent.service @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/packaging/inittab.example.in
               ${PROJECT_BINARY_DIR}/packaging/inittab.example @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/packaging/kivagent.service DESTINATION ${KIV_SYSTEMD_UNIT_DIR})

set(KIV_EXAMPLES_DIR ${CMAKE_INSTALL_DOCDIR}/examples)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kiv.conf.example
              ${PROJECT_SOURCE_DIR}/packaging/kivagent.default
              ${PROJECT_BINARY_DIR}/packaging/inittab.example
        DESTINATION ${KIV_EXAMPLES_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kivagent.8 DESTINATION ${CMAKE_INSTALL_MANDIR}/man8)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/kivtool.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
