# Runs at install time, so the units and the relay's options name the prefix
# given to `cmake --install --prefix` (scripts/package installs to /usr),
# not the one the build was configured with. TAVRO_SOURCE and TAVRO_UNIT_OUT (where the filled-in units go) are set by the
# install rule that runs this.
set(prefix "${CMAKE_INSTALL_PREFIX}")
set(CMAKE_INSTALL_FULL_BINDIR "${prefix}/bin")
# The FHS puts a /usr installation's configuration in /etc and its system
# units in /lib (Debian bookworm's systemd.pc says so).
if(prefix STREQUAL "/usr")
  set(CMAKE_INSTALL_FULL_SYSCONFDIR /etc)
  set(system_units /lib/systemd/system)
else()
  set(CMAKE_INSTALL_FULL_SYSCONFDIR "${prefix}/etc")
  set(system_units "${prefix}/lib/systemd/system")
endif()
set(out "${TAVRO_UNIT_OUT}")
configure_file("${TAVRO_SOURCE}/packaging/systemd/tavro.service" "${out}/tavro.service" @ONLY)
configure_file("${TAVRO_SOURCE}/relay/tavro-relay.service" "${out}/tavro-relay.service" @ONLY)
file(INSTALL DESTINATION "${prefix}/lib/systemd/user" TYPE FILE FILES "${out}/tavro.service")
file(INSTALL DESTINATION "${system_units}" TYPE FILE FILES "${out}/tavro-relay.service")
file(INSTALL DESTINATION "${CMAKE_INSTALL_FULL_SYSCONFDIR}/default" TYPE FILE
     FILES "${TAVRO_SOURCE}/packaging/tavro-relay.default" RENAME tavro-relay)
