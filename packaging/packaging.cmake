# Debian packages of the two programs, built with CPack:
#   cpack --config <build>/CPackConfig.cmake
# gives ferrymesh-panel_<version>_<arch>.deb and ferrymesh-agent_<...>.deb.
# Paths inside the packages are absolute (prefix "/"); the programs go to
# /usr/bin, the units to /lib/systemd/system, the settings to /etc/default.

# Debian's form of the program version (0.1.0-dev): "~" sorts a pre-release
# before the release itself.
set(FERRYMESH_DEB_VERSION "0.1.0~dev" CACHE STRING "Debian upstream version of the packages")

# Packages may be built with warnings not treated as errors (a compiler
# false positive must not block a release build).
if(DEFINED FERRYMESH_WERROR AND NOT FERRYMESH_WERROR)
  foreach(t fm_common fm_panel fm_agent ferrymesh-panel ferrymesh-agent)
    get_target_property(opts ${t} COMPILE_OPTIONS)
    if(opts)
      list(REMOVE_ITEM opts -Werror)
      set_target_properties(${t} PROPERTIES COMPILE_OPTIONS "${opts}")
    endif()
  endforeach()
endif()

set(FM_PKG ${CMAKE_SOURCE_DIR}/packaging)
set(FM_CONFIG_MODE OWNER_READ OWNER_WRITE)
set(FM_FILE_MODE OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Debian wants the changelog compressed with gzip -9n (no name, no time
# stamp, so the bytes depend on the text alone).
find_program(GZIP_PROGRAM gzip REQUIRED)
set(FM_CHANGELOG_GZ ${CMAKE_BINARY_DIR}/packaging/changelog.Debian.gz)
file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND ${GZIP_PROGRAM} -9n -c ${FM_PKG}/changelog
                OUTPUT_FILE ${FM_CHANGELOG_GZ} COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FM_PKG}/changelog)

# Per package: copyright, changelog, manual page and lintian overrides.
foreach(p panel agent)
  set(man_gz ${CMAKE_BINARY_DIR}/packaging/ferrymesh-${p}.1.gz)
  execute_process(COMMAND ${GZIP_PROGRAM} -9n -c ${FM_PKG}/man/ferrymesh-${p}.1
                  OUTPUT_FILE ${man_gz} COMMAND_ERROR_IS_FATAL ANY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${FM_PKG}/man/ferrymesh-${p}.1)
  install(FILES ${man_gz} DESTINATION usr/share/man/man1 PERMISSIONS ${FM_FILE_MODE}
          COMPONENT ${p})
  install(FILES ${FM_PKG}/copyright/ferrymesh-${p} DESTINATION usr/share/doc/ferrymesh-${p}
          RENAME copyright PERMISSIONS ${FM_FILE_MODE} COMPONENT ${p})
  install(FILES ${FM_CHANGELOG_GZ} DESTINATION usr/share/doc/ferrymesh-${p}
          PERMISSIONS ${FM_FILE_MODE} COMPONENT ${p})
  install(FILES ${FM_PKG}/lintian/ferrymesh-${p} DESTINATION usr/share/lintian/overrides
          PERMISSIONS ${FM_FILE_MODE} COMPONENT ${p})
endforeach()

# Panel.
install(TARGETS ferrymesh-panel RUNTIME DESTINATION usr/bin COMPONENT panel)
install(DIRECTORY ${CMAKE_SOURCE_DIR}/web/ DESTINATION usr/share/ferrymesh/web COMPONENT panel
        FILE_PERMISSIONS ${FM_FILE_MODE})
install(FILES ${FM_PKG}/systemd/ferrymesh-panel.service DESTINATION lib/systemd/system
        PERMISSIONS ${FM_FILE_MODE} COMPONENT panel)
install(FILES ${FM_PKG}/default/ferrymesh-panel DESTINATION etc/default
        PERMISSIONS ${FM_CONFIG_MODE} COMPONENT panel)
install(FILES ${FM_PKG}/doc/panel/README DESTINATION usr/share/doc/ferrymesh-panel
        PERMISSIONS ${FM_FILE_MODE} COMPONENT panel)

# Agent.
install(TARGETS ferrymesh-agent RUNTIME DESTINATION usr/bin COMPONENT agent)
install(FILES ${FM_PKG}/systemd/ferrymesh-agent.service DESTINATION lib/systemd/system
        PERMISSIONS ${FM_FILE_MODE} COMPONENT agent)
install(FILES ${FM_PKG}/default/ferrymesh-agent DESTINATION etc/default
        PERMISSIONS ${FM_CONFIG_MODE} COMPONENT agent)
install(FILES ${FM_PKG}/doc/agent/README DESTINATION usr/share/doc/ferrymesh-agent
        PERMISSIONS ${FM_FILE_MODE} COMPONENT agent)
install(FILES ${FM_PKG}/sysctl/60-ferrymesh-agent.conf DESTINATION usr/lib/sysctl.d
        PERMISSIONS ${FM_FILE_MODE} COMPONENT agent)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ferrymesh)
set(CPACK_PACKAGE_VENDOR FerryMesh)
set(CPACK_PACKAGE_CONTACT "FerryMesh maintainers <maintainers@ferrymesh.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL panel agent)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${FERRYMESH_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the shared libraries the programs actually link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_PANEL_PACKAGE_NAME ferrymesh-panel)
set(CPACK_COMPONENT_PANEL_DESCRIPTION
    "FerryMesh control panel for nftables port forwarding fleets\n\
The panel keeps users, nodes and forwarding rules in one SQLite file, serves\n\
the browser client and the JSON API, receives signed heartbeats from the\n\
agents and diagnoses nodes and rules. Runs as the ferrymesh system user\n\
with its data in /var/lib/ferrymesh.")
set(CPACK_DEBIAN_PANEL_PACKAGE_CONTROL_EXTRA
    "${FM_PKG}/debian/panel/postinst;${FM_PKG}/debian/panel/prerm;${FM_PKG}/debian/panel/postrm;${FM_PKG}/debian/panel/conffiles")

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME ferrymesh-agent)
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS nftables)
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS iptables)
set(CPACK_COMPONENT_AGENT_DESCRIPTION
    "FerryMesh node agent: nftables port forwarding driven by the panel\n\
The agent registers with a FerryMesh panel, sends signed heartbeats with\n\
host metrics and traffic counters, and applies the node's forwarding rules\n\
as an nftables ruleset, optionally with a strict input firewall guarded by\n\
an automatic rollback. Runs as root with network capabilities only.")
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    "${FM_PKG}/debian/agent/postinst;${FM_PKG}/debian/agent/prerm;${FM_PKG}/debian/agent/postrm;${FM_PKG}/debian/agent/conffiles")

include(CPack)

# The package test builds both packages from this build's programs and checks
# their contents; label "package" so CI can run it on its own.
add_test(NAME package_contents
         COMMAND ${FM_PKG}/test-packages.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(package_contents PROPERTIES LABELS package TIMEOUT 300)
# systemd-analyze verify of both units.
add_test(NAME systemd_units_verify
         COMMAND ${FM_PKG}/test-units.sh ${CMAKE_BINARY_DIR} ${CMAKE_SOURCE_DIR})
set_tests_properties(systemd_units_verify PROPERTIES LABELS package SKIP_RETURN_CODE 77)
