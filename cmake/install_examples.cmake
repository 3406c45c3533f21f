# Installs the launcher examples that name the installed binary, configured
# at install time so that they name the prefix given to cmake --install.
# Set by the install(CODE) before this script: zarvel_examples_src,
# zarvel_bindir and zarvel_docdir (relative to the prefix, or absolute), and
# zarvel_unitdir (absolute, or empty): where the systemd units go as well.
if(IS_ABSOLUTE "${zarvel_bindir}")
  set(ZARVEL_BINDIR "${zarvel_bindir}")
else()
  set(ZARVEL_BINDIR "${CMAKE_INSTALL_PREFIX}/${zarvel_bindir}")
endif()
if(IS_ABSOLUTE "${zarvel_docdir}")
  set(dest "$ENV{DESTDIR}${zarvel_docdir}/examples")
else()
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${zarvel_docdir}/examples")
endif()
foreach(name inetd.conf xinetd.d/zarvel zarvel@.service)
  message(STATUS "Installing: ${dest}/${name}")
  configure_file("${zarvel_examples_src}/${name}.in" "${dest}/${name}" @ONLY)
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${dest}/${name}")
endforeach()
if(NOT "${zarvel_unitdir}" STREQUAL "")
  set(units "$ENV{DESTDIR}${zarvel_unitdir}")
  message(STATUS "Installing: ${units}/zarvel@.service")
  configure_file("${zarvel_examples_src}/zarvel@.service.in" "${units}/zarvel@.service" @ONLY)
  message(STATUS "Installing: ${units}/zarvel.socket")
  file(COPY "${zarvel_examples_src}/zarvel.socket" DESTINATION "${units}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${units}/zarvel@.service" "${units}/zarvel.socket")
endif()
