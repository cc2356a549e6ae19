# Installation and the Debian package: the service files' user, the unit's
# directory and the package's own settings (LARKPOST_USER, LARKPOST_GROUP,
# LARKPOST_SYSTEMD_UNIT_DIR, LARKPOST_PACKAGE_*), checked; the manual pages,
# the service files and the maintainer scripts rendered with the site's
# values into the build tree at configure time and again at install time;
# what goes where on install; and CPack's DEB generator. Included by the
# top-level CMakeLists.txt once the daemon and larkpost-queue are targets.

include(GNUInstallDirs)
set(LARKPOST_USER "bbs" CACHE STRING "User (and group) that the service files run larkpost as: the BBS user")
set(LARKPOST_GROUP "${LARKPOST_USER}" CACHE STRING "Group that the systemd unit runs larkpost as")
larkpost_check_word(LARKPOST_USER "${LARKPOST_USER}")
larkpost_check_word(LARKPOST_GROUP "${LARKPOST_GROUP}")
set(LARKPOST_SYSTEMD_UNIT_DIR "" CACHE STRING
    "Where larkpost.service is installed (empty: /lib/systemd/system for the prefix /usr, else <prefix>/lib/systemd/system)")
set(LARKPOST_PACKAGE_MAINTAINER "Larkpost Developers <developers@larkpost.org>" CACHE STRING
    "Maintainer field of the Debian package, and the signature of its changelog entry")
set(LARKPOST_PACKAGE_RELEASE "1" CACHE STRING "Debian revision of the package: its version is <version>-<revision>")
set(LARKPOST_PACKAGE_REVISION "" CACHE STRING
    "This site build's revision: the package version becomes <version>-<revision>+<this>, so that a rebuild with a higher one upgrades (empty: none)")
if(NOT LARKPOST_PACKAGE_MAINTAINER MATCHES "^[^<>\n]*[^ <>\n] <[^<> \n@]+@[^<> \n@]+\\.[^<> \n@]+>$")
  larkpost_fail(LARKPOST_PACKAGE_MAINTAINER "${LARKPOST_PACKAGE_MAINTAINER}" "must be a name and an address, such as Jo Doe <jo@example.org>")
endif()
if(NOT LARKPOST_PACKAGE_RELEASE MATCHES "^[0-9][A-Za-z0-9.+~]*$")
  larkpost_fail(LARKPOST_PACKAGE_RELEASE "${LARKPOST_PACKAGE_RELEASE}" "must be a Debian revision such as 1")
endif()
if(NOT LARKPOST_PACKAGE_REVISION MATCHES "^([A-Za-z0-9][A-Za-z0-9.+~]*)?$")
  larkpost_fail(LARKPOST_PACKAGE_REVISION "${LARKPOST_PACKAGE_REVISION}" "must be letters, digits and . + ~, such as site2")
endif()
set(larkpost_package_release "${LARKPOST_PACKAGE_RELEASE}")
if(NOT LARKPOST_PACKAGE_REVISION STREQUAL "")
  string(APPEND larkpost_package_release "+${LARKPOST_PACKAGE_REVISION}")
endif()
set(LARKPOST_PACKAGE_VERSION "${PROJECT_VERSION}-${larkpost_package_release}")
# Manual pages and the package's changelog are installed compressed, as
# Debian has them; -n leaves the name and time stamp out.
find_program(LARKPOST_GZIP gzip REQUIRED)

# The manual pages, the service files and the package's maintainer scripts
# carry the site's values and the installed paths. They are rendered into the
# build tree now (for reading and linting) and again at install time, when
# the prefix is known for certain: a package installs under
# CPACK_PACKAGING_INSTALL_PREFIX, not the configured one.
string(REGEX REPLACE "/+$" "" LARKPOST_HOME_DIR_CLEAN "${LARKPOST_HOME_DIR}")
string(REPLACE ";" "\n.It\n.Li " LARKPOST_ROUTES_MAN "${LARKPOST_PRIMARY_ROUTES}")
if(LARKPOST_STANDARD_SMTP)
  set(LARKPOST_DIALECT_MAN "standard CR LF framing with bracketed addresses (LARKPOST_STANDARD_SMTP=ON)")
else()
  set(LARKPOST_DIALECT_MAN "the bare-LF dialect")
endif()
# The unit lets the daemon open sockets of the relays' families alone, and
# reach their addresses alone; a relay given by host name may have any
# address of either family, and its lookup asks the system's resolvers.
set(LARKPOST_ADDRESS_FAMILIES "AF_INET AF_UNIX")
set(LARKPOST_ADDRESS_ALLOW "${LARKPOST_PRIMARY_RELAY} ${LARKPOST_SECONDARY_RELAY}")
if(LARKPOST_PRIMARY_RELAY MATCHES ":" OR LARKPOST_SECONDARY_RELAY MATCHES ":")
  set(LARKPOST_ADDRESS_FAMILIES "AF_INET AF_INET6 AF_UNIX")
endif()
if(LARKPOST_PRIMARY_RELAY MATCHES "[A-Za-z-]$" OR LARKPOST_SECONDARY_RELAY MATCHES "[A-Za-z-]$")
  set(LARKPOST_ADDRESS_FAMILIES "AF_INET AF_INET6 AF_UNIX")
  set(LARKPOST_ADDRESS_ALLOW "any")
endif()
include(cmake/LarkpostManual.cmake)
larkpost_describe_build()
# The date both manual pages carry (.Dd): the last change to either.
set(LARKPOST_MANUAL_DATE "January 3, 2027")
set(larkpost_render "")
foreach(v PROJECT_VERSION LARKPOST_MANUAL_DATE LARKPOST_USER LARKPOST_GROUP LARKPOST_HOME_DIR_CLEAN LARKPOST_MAIL_DOMAIN
          LARKPOST_PRIMARY_RELAY LARKPOST_SECONDARY_RELAY LARKPOST_PRIMARY_LABEL LARKPOST_SECONDARY_LABEL
          LARKPOST_ROUTES_MAN LARKPOST_SMTP_PORT LARKPOST_SEND_INTERVAL LARKPOST_CONNECT_TIMEOUT
          LARKPOST_REPLY_TIMEOUT LARKPOST_DATA_END_TIMEOUT LARKPOST_WRITE_TIMEOUT LARKPOST_QUEUE_LIFETIME
          LARKPOST_DELETIONS_IN_FLIGHT LARKPOST_ADDRESS_FAMILIES LARKPOST_ADDRESS_ALLOW
          LARKPOST_DIALECT_MAN LARKPOST_SYSTEMD_UNIT_DIR LARKPOST_PACKAGE_MAINTAINER LARKPOST_PACKAGE_VERSION
          LARKPOST_CONNECT_MAN LARKPOST_GREETING_MAN LARKPOST_ENVELOPE_MAN LARKPOST_HEADER_MAN LARKPOST_PRIMARY_ROUTES_MAN LARKPOST_PRIMARY_PORT_MAN
          LARKPOST_SECONDARY_PORT_MAN LARKPOST_PRIMARY_TLS LARKPOST_SECONDARY_TLS LARKPOST_PRIMARY_NAME_MAN
          LARKPOST_SECONDARY_NAME_MAN LARKPOST_PRIMARY_AUTH_FILE_MAN LARKPOST_SECONDARY_AUTH_FILE_MAN
          LARKPOST_TLS_CA_FILE LARKPOST_STANDARD_SMTP_MAN LARKPOST_CHARSET_MAN LARKPOST_REPORT_SENT_MAN LARKPOST_NOTICES_MAN
          LARKPOST_SYSLOG_MAN LARKPOST_SYSLOG_PATH
          LARKPOST_GZIP CMAKE_INSTALL_SBINDIR CMAKE_INSTALL_DATADIR CMAKE_INSTALL_MANDIR CMAKE_INSTALL_DOCDIR)
  string(APPEND larkpost_render "set(${v} [==[${${v}}]==])\n")
endforeach()
string(APPEND larkpost_render [==[
string(REGEX REPLACE "(.)/+$" "\\1" prefix "${CMAKE_INSTALL_PREFIX}")
foreach(dir SBIN DATA MAN DOC)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}DIR}")
    set(LARKPOST_${dir}_PATH "${CMAKE_INSTALL_${dir}DIR}")
  else()
    set(LARKPOST_${dir}_PATH "${prefix}/${CMAKE_INSTALL_${dir}DIR}")
  endif()
endforeach()
set(LARKPOST_DATA_PATH "${LARKPOST_DATA_PATH}/larkpost")
# systemd reads units from /lib/systemd/system and /usr/local/lib/systemd/system;
# Debian's packages put them in the first.
if(IS_ABSOLUTE "${LARKPOST_SYSTEMD_UNIT_DIR}")
  set(LARKPOST_UNIT_PATH "${LARKPOST_SYSTEMD_UNIT_DIR}")
elseif(NOT LARKPOST_SYSTEMD_UNIT_DIR STREQUAL "")
  set(LARKPOST_UNIT_PATH "${prefix}/${LARKPOST_SYSTEMD_UNIT_DIR}")
elseif(prefix STREQUAL "/usr")
  set(LARKPOST_UNIT_PATH "/lib/systemd/system")
else()
  set(LARKPOST_UNIT_PATH "${prefix}/lib/systemd/system")
endif()
configure_file("${src}/man/larkpost.8.in" "${out}/larkpost.8" @ONLY)
configure_file("${src}/man/larkpost-queue.8.in" "${out}/larkpost-queue.8" @ONLY)
configure_file("${src}/dist/systemd/larkpost.service.in" "${out}/larkpost.service" @ONLY)
configure_file("${src}/dist/freebsd/larkpost.in" "${out}/larkpost" @ONLY)
configure_file("${src}/dist/debian/postinst.in" "${out}/debian/postinst" @ONLY)
configure_file("${src}/dist/debian/changelog.in" "${out}/debian/changelog.Debian" @ONLY)
foreach(f larkpost.8 larkpost-queue.8 debian/changelog.Debian)
  execute_process(COMMAND "${LARKPOST_GZIP}" -9nc "${out}/${f}" OUTPUT_FILE "${out}/${f}.gz"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${LARKPOST_GZIP} -9nc ${out}/${f}: ${status}")
  endif()
endforeach()
]==])
file(WRITE "${PROJECT_BINARY_DIR}/larkpost-render.cmake" "${larkpost_render}")
set(src "${PROJECT_SOURCE_DIR}")
set(out "${PROJECT_BINARY_DIR}/dist")
include("${PROJECT_BINARY_DIR}/larkpost-render.cmake")
set(larkpost_staged "${PROJECT_BINARY_DIR}/dist/staged")
install(CODE "set(src [==[${PROJECT_SOURCE_DIR}]==])
set(out [==[${larkpost_staged}]==])
include([==[${PROJECT_BINARY_DIR}/larkpost-render.cmake]==])
file(INSTALL DESTINATION \"\${LARKPOST_UNIT_PATH}\" TYPE FILE FILES [==[${larkpost_staged}/larkpost.service]==])")

# larkpost-queue goes beside the daemon: an operator runs it (as the BBS
# user) to queue a test message.
install(TARGETS larkpost larkpost-queue RUNTIME DESTINATION "${CMAKE_INSTALL_SBINDIR}")
install(FILES "${larkpost_staged}/larkpost.8.gz" "${larkpost_staged}/larkpost-queue.8.gz"
        DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(PROGRAMS "${larkpost_staged}/larkpost" DESTINATION "${CMAKE_INSTALL_DATADIR}/larkpost/rc.d")
# The operator's pages go with the package; the developers' stay in the tree.
install(FILES README.md docs/operating.md docs/queue-format.md dist/debian/copyright "${larkpost_staged}/debian/changelog.Debian.gz"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}")
install(FILES dist/debian/lintian-overrides DESTINATION "${CMAKE_INSTALL_DATADIR}/lintian/overrides"
        RENAME larkpost)

set(CPACK_PACKAGE_NAME "larkpost")
set(CPACK_PACKAGE_VENDOR "larkpost developers")
set(CPACK_PACKAGE_CONTACT "${LARKPOST_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${LARKPOST_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "SMTP delivery daemon for a BBS's outgoing mail queue")
set(CPACK_PACKAGE_DESCRIPTION "larkpost claims the queue a bulletin board system writes,\nsends each message to one of two SMTP relays chosen by its recipient,\nand removes what it has handled. Every site value is fixed at build time.\n.\nThe package installs the daemon, larkpost-queue and a systemd unit; it\nneither creates the BBS user nor enables or starts the service.")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_GENERATOR "DEB")
set(CPACK_PACKAGING_INSTALL_PREFIX "/usr")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE "${larkpost_package_release}")
set(CPACK_DEBIAN_PACKAGE_SECTION "mail")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# postinst carries the site's user and home; they do not depend on the prefix.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_BINARY_DIR}/dist/debian/postinst"
    "${PROJECT_SOURCE_DIR}/dist/debian/prerm"
    "${PROJECT_SOURCE_DIR}/dist/debian/postrm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Beyond the libraries, the unit and the maintainer scripts use only what is
# Essential: stdbuf (coreutils), sh and its kill, getent (libc-bin),
# deb-systemd-helper and deb-systemd-invoke (init-system-helpers).
# Without dpkg-shlibdeps (dpkg-dev) the libraries are named by hand, OpenSSL's
# in a build that links it.
find_program(LARKPOST_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(LARKPOST_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
elseif(NOT LARKPOST_PRIMARY_TLS STREQUAL "off" OR NOT LARKPOST_SECONDARY_TLS STREQUAL "off")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libssl3 (>= 3.0.0), libstdc++6")
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()
include(CPack)
