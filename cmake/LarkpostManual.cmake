# What larkpost(8) says of this build, as mdoc text: how each relay is
# reached and greeted, the commands and the header block of the framing, and
# the values of its table of settings. Sets the LARKPOST_*_MAN values, in
# the caller's scope, from the cache variables that config.h is made of.

# A setting's value as the table shows it: "none" for an empty one.
function(larkpost_man_value out value)
  if("${value}" STREQUAL "")
    set(${out} "none" PARENT_SCOPE)
  else()
    set(${out} "${value}" PARENT_SCOPE)
  endif()
endfunction()

# One relay's port, and how it is spoken to beyond the framing: " with
# STARTTLS and AUTH", " with TLS from the first byte", or nothing.
macro(larkpost_man_relay relay)
  if("${LARKPOST_${relay}_PORT}" STREQUAL "")
    set(LARKPOST_${relay}_PORT_MAN ${LARKPOST_SMTP_PORT})
  else()
    set(LARKPOST_${relay}_PORT_MAN ${LARKPOST_${relay}_PORT})
  endif()
  set(larkpost_${relay}_how "")
  if(LARKPOST_${relay}_TLS STREQUAL "starttls")
    set(larkpost_${relay}_how " with STARTTLS")
  elseif(LARKPOST_${relay}_TLS STREQUAL "tls")
    set(larkpost_${relay}_how " with TLS from the first byte")
  endif()
  if(NOT "${LARKPOST_${relay}_AUTH_FILE}" STREQUAL "")
    string(APPEND larkpost_${relay}_how " and AUTH")
  endif()
  larkpost_man_value(LARKPOST_${relay}_NAME_MAN "${LARKPOST_${relay}_NAME}")
  larkpost_man_value(LARKPOST_${relay}_AUTH_FILE_MAN "${LARKPOST_${relay}_AUTH_FILE}")
endmacro()

macro(larkpost_describe_build)
  larkpost_man_relay(PRIMARY)
  larkpost_man_relay(SECONDARY)
  if(LARKPOST_PRIMARY_PORT_MAN STREQUAL LARKPOST_SECONDARY_PORT_MAN
     AND larkpost_PRIMARY_how STREQUAL "" AND larkpost_SECONDARY_how STREQUAL "")
    set(LARKPOST_CONNECT_MAN
        "Connects to the primary relay, then to the secondary relay, both on TCP port\n${LARKPOST_PRIMARY_PORT_MAN}, and greets each with")
  else()
    set(LARKPOST_CONNECT_MAN
        "Connects to the primary relay on TCP port ${LARKPOST_PRIMARY_PORT_MAN}${larkpost_PRIMARY_how},\nthen to the secondary relay on TCP port ${LARKPOST_SECONDARY_PORT_MAN}${larkpost_SECONDARY_how},\nand greets each with")
  endif()
  if(LARKPOST_STANDARD_SMTP)
    set(LARKPOST_GREETING_MAN "ehlo")
    set(LARKPOST_STANDARD_SMTP_MAN "on")
    set(LARKPOST_ENVELOPE_MAN ".Ql mail from:< Ns Ar sender Ns > ,\n.Ql rcpt to:< Ns Ar recipient Ns >")
    set(LARKPOST_HEADER_MAN
        "a header block of\n.Li From\\&: , To\\&: , Subject\\&: , Date\\&: No and Li Message-ID\\&:\n(with the MIME lines described under\n.Ev LARKPOST_STANDARD_SMTP\nwhere they are needed),")
  else()
    set(LARKPOST_GREETING_MAN "helo")
    set(LARKPOST_STANDARD_SMTP_MAN "off")
    set(LARKPOST_ENVELOPE_MAN ".Ql mail from: Ar sender ,\n.Ql rcpt to: Ar recipient")
    set(LARKPOST_HEADER_MAN "a header block of exactly three lines,\n.Li From\\&: , To\\&: No and Li Subject\\&: ,")
  endif()
  larkpost_man_value(LARKPOST_CHARSET_MAN "${LARKPOST_CHARSET}")
  # The routes one to a row of the table, each but the last with its
  # semicolon, each marked as text, never a macro's name.
  string(REPLACE ";" ";\n.It \\& Ta \\& Ta \\&" LARKPOST_PRIMARY_ROUTES_MAN "\\&${LARKPOST_PRIMARY_ROUTES}")
  # LARKPOST_REPORT_SENT is an option of its own; a tree without it reports
  # no sent message.
  if(DEFINED LARKPOST_REPORT_SENT AND LARKPOST_REPORT_SENT)
    set(LARKPOST_REPORT_SENT_MAN "on")
  else()
    set(LARKPOST_REPORT_SENT_MAN "off")
  endif()
  if(DEFINED LARKPOST_NOTICES AND LARKPOST_NOTICES)
    set(LARKPOST_NOTICES_MAN "on")
  else()
    set(LARKPOST_NOTICES_MAN "off")
  endif()
  if(DEFINED LARKPOST_SYSLOG AND LARKPOST_SYSLOG)
    set(LARKPOST_SYSLOG_MAN "on")
  else()
    set(LARKPOST_SYSLOG_MAN "off")
  endif()
endmacro()
