# Checks the site constants and writes a config.h from include/config.h.in.
# Reads the LARKPOST_* variables of the calling scope, so a caller can set a
# different site (the tests' sandbox) inside a function before calling it.

function(larkpost_fail name value why)
  message(FATAL_ERROR "${name}=\"${value}\": ${why}")
endfunction()

# Values end up inside C string literals: refuse what would break out of one.
function(larkpost_check_text name value)
  if(value MATCHES "[\"\\\\\n\r]")
    larkpost_fail(${name} "${value}" "must not hold quotes, backslashes or line breaks")
  endif()
endfunction()

# Sets out to 1 when value is a dotted-quad IPv4 address, else to 0.
function(larkpost_is_ipv4 out value)
  set(${out} 0 PARENT_SCOPE)
  if(NOT value MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
    return()
  endif()
  # Each MATCHES below resets CMAKE_MATCH_*: take the four numbers first.
  set(numbers "${CMAKE_MATCH_1};${CMAKE_MATCH_2};${CMAKE_MATCH_3};${CMAKE_MATCH_4}")
  foreach(number IN LISTS numbers)
    if(number GREATER 255 OR number MATCHES "^0[0-9]")
      return()
    endif()
  endforeach()
  set(${out} 1 PARENT_SCOPE)
endfunction()

# Sets out to the number of colon-separated groups of one to four hex
# digits in value ("" counts none), or to -1 when one is not such a group.
function(larkpost_count_hex_groups out value)
  set(count 0)
  if(NOT value STREQUAL "")
    string(REPLACE ":" ";" groups "${value}")
    foreach(group IN LISTS groups)
      if(NOT group MATCHES "^[0-9A-Fa-f][0-9A-Fa-f]?[0-9A-Fa-f]?[0-9A-Fa-f]?$")
        set(${out} -1 PARENT_SCOPE)
        return()
      endif()
      math(EXPR count "${count} + 1")
    endforeach()
  endif()
  set(${out} ${count} PARENT_SCOPE)
endfunction()

# Sets out to 1 when value is an IPv6 address in the text form of RFC 4291
# section 2.2 (no zone), else to 0.
function(larkpost_is_ipv6 out value)
  set(${out} 0 PARENT_SCOPE)
  if(NOT value MATCHES "^[0-9A-Fa-f:.]+$" OR NOT value MATCHES ":")
    return()
  endif()
  # An IPv4 address at the end stands for the last two groups.
  if(value MATCHES "^(.*:)([0-9]*[.][0-9.]*)$")
    set(head "${CMAKE_MATCH_1}")
    larkpost_is_ipv4(quad "${CMAKE_MATCH_2}")
    if(NOT quad)
      return()
    endif()
    set(value "${head}0:0")
  endif()
  string(FIND "${value}" "::" first)
  string(FIND "${value}" "::" last REVERSE)
  if(NOT first EQUAL last)
    return()
  endif()
  if(first EQUAL -1)
    larkpost_count_hex_groups(count "${value}")
    if(count EQUAL 8)
      set(${out} 1 PARENT_SCOPE)
    endif()
    return()
  endif()
  string(SUBSTRING "${value}" 0 ${first} left)
  math(EXPR after "${first} + 2")
  string(SUBSTRING "${value}" ${after} -1 right)
  larkpost_count_hex_groups(left_count "${left}")
  larkpost_count_hex_groups(right_count "${right}")
  if(left_count GREATER -1 AND right_count GREATER -1)
    math(EXPR count "${left_count} + ${right_count}")
    if(count LESS 8)
      set(${out} 1 PARENT_SCOPE)
    endif()
  endif()
endfunction()

# Sets out to 1 when value is a host name by the rules of RFC 1123 section
# 2.1: labels of letters, digits and hyphens, 1 to 63 long, neither end a
# hyphen, at most 253 in all, the last not all digits (that would be an
# address), else to 0.
function(larkpost_is_host_name out value)
  set(${out} 0 PARENT_SCOPE)
  string(LENGTH "${value}" length)
  if(length GREATER 253 OR NOT value MATCHES "^[A-Za-z0-9.-]+$" OR value MATCHES "[.][0-9]+$|^[0-9]+$")
    return()
  endif()
  if(value MATCHES "^[.]|[.][.]|[.]$")
    return()  # an empty label
  endif()
  string(REPLACE "." ";" labels "${value}")
  foreach(label IN LISTS labels)
    string(LENGTH "${label}" length)
    if(length GREATER 63 OR NOT label MATCHES "^[A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?$")
      return()
    endif()
  endforeach()
  set(${out} 1 PARENT_SCOPE)
endfunction()

# A relay's address as a site writes it: a dotted-quad IPv4 address, an
# IPv6 address (in brackets or not; kept without), or a host name, looked
# up by the daemon at each connection. Sets the variable named to the
# address kept, in the caller's scope.
function(larkpost_check_relay_address name)
  string(REGEX REPLACE "^\\[(.*)\\]$" "\\1" value "${${name}}")
  larkpost_is_ipv4(ipv4 "${value}")
  larkpost_is_ipv6(ipv6 "${value}")
  larkpost_is_host_name(host "${value}")
  if(NOT ipv4 AND NOT ipv6 AND (NOT host OR NOT value STREQUAL "${${name}}"))
    larkpost_fail(${name} "${${name}}"
                  "must be an IPv4 address such as 127.0.0.1, an IPv6 address such as ::1, or a host name such as smtp.example.net")
  endif()
  set(${name} "${value}" PARENT_SCOPE)
endfunction()

function(larkpost_check_seconds name value low high)
  if(NOT value MATCHES "^[0-9]+$" OR value LESS ${low} OR value GREATER ${high})
    larkpost_fail(${name} "${value}" "must be a whole number from ${low} to ${high}")
  endif()
endfunction()

function(larkpost_check_word name value)
  if(NOT value MATCHES "^[]!#-[^-~]+$")
    larkpost_fail(${name} "${value}" "must be one word of printable characters, without quotes or backslashes")
  endif()
endfunction()

# Each relay's port, TLS, name and AUTH file; sets the LARKPOST_*_C values
# that config.h.in takes, and LARKPOST_TLS_USED, in the caller's scope.
macro(larkpost_check_relays)
  set(LARKPOST_TLS_USED 0)
  foreach(relay PRIMARY SECONDARY)
    if("${LARKPOST_${relay}_PORT}" STREQUAL "")
      set(LARKPOST_${relay}_PORT_C ${LARKPOST_SMTP_PORT})
    else()
      larkpost_check_seconds(LARKPOST_${relay}_PORT "${LARKPOST_${relay}_PORT}" 1 65535)
      set(LARKPOST_${relay}_PORT_C ${LARKPOST_${relay}_PORT})
    endif()
    if("${LARKPOST_${relay}_TLS}" STREQUAL "" OR LARKPOST_${relay}_TLS STREQUAL "off")
      set(LARKPOST_${relay}_TLS_C 0)
    elseif(LARKPOST_${relay}_TLS STREQUAL "starttls")
      set(LARKPOST_${relay}_TLS_C 1)
    elseif(LARKPOST_${relay}_TLS STREQUAL "tls")
      set(LARKPOST_${relay}_TLS_C 2)
    else()
      larkpost_fail(LARKPOST_${relay}_TLS "${LARKPOST_${relay}_TLS}" "must be off, starttls or tls")
    endif()
    if(NOT LARKPOST_${relay}_TLS_C EQUAL 0)
      set(LARKPOST_TLS_USED 1)
      # A relay given by host name is checked against that name unless
      # LARKPOST_<relay>_NAME says otherwise.
      larkpost_is_host_name(by_name "${LARKPOST_${relay}_RELAY}")
      if("${LARKPOST_${relay}_NAME}" STREQUAL "" AND by_name)
        set(LARKPOST_${relay}_NAME "${LARKPOST_${relay}_RELAY}")
      endif()
      if(NOT LARKPOST_${relay}_NAME MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
        larkpost_fail(LARKPOST_${relay}_NAME "${LARKPOST_${relay}_NAME}"
                      "must be the relay's host name, such as smtp.example.net, when its TLS is not off")
      endif()
    endif()
    larkpost_check_text(LARKPOST_${relay}_NAME "${LARKPOST_${relay}_NAME}")
    larkpost_check_text(LARKPOST_${relay}_AUTH_FILE "${LARKPOST_${relay}_AUTH_FILE}")
    if(NOT "${LARKPOST_${relay}_AUTH_FILE}" STREQUAL "" AND LARKPOST_${relay}_TLS_C EQUAL 0)
      larkpost_fail(LARKPOST_${relay}_AUTH_FILE "${LARKPOST_${relay}_AUTH_FILE}"
                    "needs LARKPOST_${relay}_TLS starttls or tls: a password never goes over a connection without TLS")
    endif()
    if((NOT LARKPOST_${relay}_TLS_C EQUAL 0 OR NOT "${LARKPOST_${relay}_AUTH_FILE}" STREQUAL "")
       AND NOT LARKPOST_STANDARD_SMTP)
      larkpost_fail(LARKPOST_${relay}_TLS "${LARKPOST_${relay}_TLS}"
                    "TLS and AUTH need LARKPOST_STANDARD_SMTP=ON")
    endif()
  endforeach()
  if(LARKPOST_TLS_USED)
    if(NOT IS_ABSOLUTE "${LARKPOST_TLS_CA_FILE}")
      larkpost_fail(LARKPOST_TLS_CA_FILE "${LARKPOST_TLS_CA_FILE}" "must be an absolute path")
    endif()
  endif()
  larkpost_check_text(LARKPOST_TLS_CA_FILE "${LARKPOST_TLS_CA_FILE}")
  if(NOT "${LARKPOST_CHARSET}" STREQUAL "")
    if(NOT LARKPOST_CHARSET MATCHES "^[A-Za-z0-9!#$%&'+^_`{}~-]+$")
      larkpost_fail(LARKPOST_CHARSET "${LARKPOST_CHARSET}" "must be a character set name such as UTF-8 or Big5")
    endif()
    if(NOT LARKPOST_STANDARD_SMTP)
      larkpost_fail(LARKPOST_CHARSET "${LARKPOST_CHARSET}" "needs LARKPOST_STANDARD_SMTP=ON")
    endif()
  endif()
endmacro()

# The CA file of a site with TLS is read when the daemon first speaks TLS,
# on the host it runs on: one that cannot be read here is said now, as a
# warning only, since a package may be built on another host. A directory
# is looked up on demand, certificate by certificate.
function(larkpost_warn_unreadable_ca_file)
  if(IS_DIRECTORY "${LARKPOST_TLS_CA_FILE}")
    return()
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E cat "${LARKPOST_TLS_CA_FILE}"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    message(WARNING "LARKPOST_TLS_CA_FILE=\"${LARKPOST_TLS_CA_FILE}\": no readable file on this host; "
                    "the daemon's TLS fails until it is there where larkpost runs")
  endif()
endfunction()

function(larkpost_write_config out)
  if(NOT IS_ABSOLUTE "${LARKPOST_HOME_DIR}" OR LARKPOST_HOME_DIR MATCHES "^/+$")
    larkpost_fail(LARKPOST_HOME_DIR "${LARKPOST_HOME_DIR}" "must be an absolute directory path such as /home/bbs")
  endif()
  larkpost_check_text(LARKPOST_HOME_DIR "${LARKPOST_HOME_DIR}")
  string(REGEX REPLACE "/+$" "" LARKPOST_HOME_DIR "${LARKPOST_HOME_DIR}")

  if(NOT LARKPOST_MAIL_DOMAIN MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
    larkpost_fail(LARKPOST_MAIL_DOMAIN "${LARKPOST_MAIL_DOMAIN}" "must be a domain name such as bbs.example.org")
  endif()
  # Sender addresses ("<id>.bbs@<domain>") must fit a 256-byte command line.
  string(LENGTH "${LARKPOST_MAIL_DOMAIN}" length)
  if(length GREATER 200)
    larkpost_fail(LARKPOST_MAIL_DOMAIN "${LARKPOST_MAIL_DOMAIN}" "must be at most 200 characters long")
  endif()
  larkpost_check_relay_address(LARKPOST_PRIMARY_RELAY)
  larkpost_check_relay_address(LARKPOST_SECONDARY_RELAY)
  larkpost_check_word(LARKPOST_PRIMARY_LABEL "${LARKPOST_PRIMARY_LABEL}")
  larkpost_check_word(LARKPOST_SECONDARY_LABEL "${LARKPOST_SECONDARY_LABEL}")

  list(LENGTH LARKPOST_PRIMARY_ROUTES count)
  if(NOT count EQUAL 4)
    larkpost_fail(LARKPOST_PRIMARY_ROUTES "${LARKPOST_PRIMARY_ROUTES}" "must be a list of exactly four strings (got ${count})")
  endif()
  set(routes "")
  foreach(route IN LISTS LARKPOST_PRIMARY_ROUTES)
    if(route STREQUAL "")
      larkpost_fail(LARKPOST_PRIMARY_ROUTES "${LARKPOST_PRIMARY_ROUTES}" "every route string must be non-empty")
    endif()
    larkpost_check_text(LARKPOST_PRIMARY_ROUTES "${route}")
    list(APPEND routes "\"${route}\"")
  endforeach()
  list(JOIN routes ", " LARKPOST_PRIMARY_ROUTES_C)

  larkpost_check_seconds(LARKPOST_SMTP_PORT "${LARKPOST_SMTP_PORT}" 1 65535)
  larkpost_check_relays()
  larkpost_check_seconds(LARKPOST_SEND_INTERVAL "${LARKPOST_SEND_INTERVAL}" 1 86400)
  foreach(limit CONNECT_TIMEOUT REPLY_TIMEOUT DATA_END_TIMEOUT WRITE_TIMEOUT)
    larkpost_check_seconds(LARKPOST_${limit} "${LARKPOST_${limit}}" 1 86400)
  endforeach()
  larkpost_check_seconds(LARKPOST_QUEUE_LIFETIME "${LARKPOST_QUEUE_LIFETIME}" 1 315360000)
  larkpost_check_seconds(LARKPOST_DELETIONS_IN_FLIGHT "${LARKPOST_DELETIONS_IN_FLIGHT}" 1 64)
  string(LENGTH "${LARKPOST_MESSAGE_ID_KEY}" length)
  if(NOT length EQUAL 32 OR NOT LARKPOST_MESSAGE_ID_KEY MATCHES "^[0-9A-Fa-f]+$")
    larkpost_fail(LARKPOST_MESSAGE_ID_KEY "${LARKPOST_MESSAGE_ID_KEY}" "must be 32 hex digits (16 bytes), or empty for a random one")
  endif()
  # The path must fit a local socket's address (108 bytes with its NUL).
  string(LENGTH "${LARKPOST_SYSLOG_PATH}" length)
  if(NOT IS_ABSOLUTE "${LARKPOST_SYSLOG_PATH}" OR length GREATER 107)
    larkpost_fail(LARKPOST_SYSLOG_PATH "${LARKPOST_SYSLOG_PATH}" "must be an absolute path of at most 107 bytes such as /dev/log")
  endif()
  larkpost_check_text(LARKPOST_SYSLOG_PATH "${LARKPOST_SYSLOG_PATH}")
  string(REGEX REPLACE "(..)" "0x\\1, " key "${LARKPOST_MESSAGE_ID_KEY}")
  string(REGEX REPLACE ", $" "" LARKPOST_MESSAGE_ID_KEY_C "${key}")

  configure_file("${PROJECT_SOURCE_DIR}/include/config.h.in" "${out}" @ONLY)
endfunction()

# A sandbox site on loopback, for the tests, the benchmark and the fuzz
# targets: the example domain, labels, routes and Message-ID: key (SipHash's
# test key, so that a test knows each message's id), both relays on
# 127.0.0.1 and 127.0.0.2 (or the PRIMARY_RELAY and SECONDARY_RELAY given)
# at one port, whatever the tree's own site says.
#
#   larkpost_sandbox_site(OUT <config.h> HOME <dir> PORT <port> INTERVAL <s>
#                         CONNECT <s> REPLY <s> DATA_END <s> WRITE <s>
#                         [PRIMARY_RELAY <address>] [SECONDARY_RELAY <address>]
#                         [PRIMARY_TLS <mode>] [SECONDARY_TLS <mode>] [CA_FILE <file>]
#                         [PRIMARY_AUTH_FILE <file>] [SECONDARY_AUTH_FILE <file>]
#                         [CHARSET <name>] [SYSLOG <socket>] [REPORT_SENT] [NOTICES])
#
# The time limits are those of connect, each reply, the end of data and each
# write. The framing is the caller's LARKPOST_STANDARD_SMTP, but a relay with
# TLS (mode starttls or tls; off by default) or a CHARSET makes it standard;
# a relay with TLS is named relay.test, or, given by host name, by that
# name as a site's would be. Without REPORT_SENT a sandbox reports no sent
# message, and without NOTICES it queues no notice. With SYSLOG its lines
# also go to the datagram socket at <socket>, as the system log would get
# them; without it a sandbox never logs, whatever the tree's LARKPOST_SYSLOG
# says.
function(larkpost_sandbox_site)
  cmake_parse_arguments(PARSE_ARGV 0 arg "REPORT_SENT;NOTICES"
    "OUT;HOME;PORT;INTERVAL;CONNECT;REPLY;DATA_END;WRITE;PRIMARY_RELAY;SECONDARY_RELAY;PRIMARY_TLS;SECONDARY_TLS;CA_FILE;PRIMARY_AUTH_FILE;SECONDARY_AUTH_FILE;CHARSET;SYSLOG"
    "")
  if(DEFINED arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "larkpost_sandbox_site: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  foreach(required OUT HOME PORT INTERVAL CONNECT REPLY DATA_END WRITE)
    if(NOT DEFINED arg_${required})
      message(FATAL_ERROR "larkpost_sandbox_site: ${required} is missing")
    endif()
  endforeach()
  set(LARKPOST_HOME_DIR "${arg_HOME}")
  set(LARKPOST_MAIL_DOMAIN "bbs.example.org")
  set(LARKPOST_PRIMARY_RELAY "127.0.0.1")
  set(LARKPOST_SECONDARY_RELAY "127.0.0.2")
  foreach(relay PRIMARY SECONDARY)
    if(DEFINED arg_${relay}_RELAY)
      set(LARKPOST_${relay}_RELAY "${arg_${relay}_RELAY}")
    endif()
  endforeach()
  set(LARKPOST_PRIMARY_LABEL "example")
  set(LARKPOST_SECONDARY_LABEL "provider")
  set(LARKPOST_PRIMARY_ROUTES ".edu.example;.bbsnet.example;sister.example.net;bbs.example.org")
  set(LARKPOST_SMTP_PORT ${arg_PORT})
  set(LARKPOST_MESSAGE_ID_KEY "000102030405060708090a0b0c0d0e0f")
  set(LARKPOST_CHARSET "${arg_CHARSET}")
  if(arg_REPORT_SENT)
    set(LARKPOST_REPORT_SENT ON)
  else()
    set(LARKPOST_REPORT_SENT OFF)
  endif()
  if(arg_NOTICES)
    set(LARKPOST_NOTICES ON)
  else()
    set(LARKPOST_NOTICES OFF)
  endif()
  set(LARKPOST_SYSLOG OFF)
  set(LARKPOST_SYSLOG_PATH /dev/log)
  if(DEFINED arg_SYSLOG)
    set(LARKPOST_SYSLOG ON)
    set(LARKPOST_SYSLOG_PATH "${arg_SYSLOG}")
  endif()
  if(DEFINED arg_CHARSET)
    set(LARKPOST_STANDARD_SMTP ON)
  endif()
  if(DEFINED arg_CA_FILE)
    set(LARKPOST_TLS_CA_FILE "${arg_CA_FILE}")
  endif()
  foreach(relay PRIMARY SECONDARY)
    set(LARKPOST_${relay}_PORT "")
    set(LARKPOST_${relay}_TLS off)
    set(LARKPOST_${relay}_NAME "")
    set(LARKPOST_${relay}_AUTH_FILE "${arg_${relay}_AUTH_FILE}")
    if(DEFINED arg_${relay}_TLS)
      set(LARKPOST_${relay}_TLS ${arg_${relay}_TLS})
    endif()
    larkpost_is_host_name(by_name "${LARKPOST_${relay}_RELAY}")
    if(NOT LARKPOST_${relay}_TLS STREQUAL "off")
      set(LARKPOST_STANDARD_SMTP ON)
      if(NOT by_name)
        set(LARKPOST_${relay}_NAME relay.test)
      endif()
    endif()
  endforeach()
  set(LARKPOST_SEND_INTERVAL ${arg_INTERVAL})
  set(LARKPOST_CONNECT_TIMEOUT ${arg_CONNECT})
  set(LARKPOST_REPLY_TIMEOUT ${arg_REPLY})
  set(LARKPOST_DATA_END_TIMEOUT ${arg_DATA_END})
  set(LARKPOST_WRITE_TIMEOUT ${arg_WRITE})
  larkpost_write_config("${arg_OUT}")
endfunction()
