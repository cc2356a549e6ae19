# Runs the site checks on one set of values: cmake -D<VAR>=<value> ... -P this.
# Exits with an error (and its message) where configure would stop.
set(PROJECT_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/../..")
include("${PROJECT_SOURCE_DIR}/cmake/LarkpostConfig.cmake")
foreach(pair
    "LARKPOST_HOME_DIR=/home/bbs" "LARKPOST_MAIL_DOMAIN=bbs.example.org"
    "LARKPOST_PRIMARY_RELAY=127.0.0.1" "LARKPOST_SECONDARY_RELAY=127.0.0.2"
    "LARKPOST_PRIMARY_LABEL=example" "LARKPOST_SECONDARY_LABEL=provider"
    "LARKPOST_PRIMARY_ROUTES=.edu.example|.bbsnet.example|sister.example.net|bbs.example.org"
    "LARKPOST_SMTP_PORT=25" "LARKPOST_SEND_INTERVAL=180" "LARKPOST_CONNECT_TIMEOUT=30"
    "LARKPOST_REPLY_TIMEOUT=300" "LARKPOST_DATA_END_TIMEOUT=600" "LARKPOST_WRITE_TIMEOUT=180"
    "LARKPOST_QUEUE_LIFETIME=432000" "LARKPOST_DELETIONS_IN_FLIGHT=8" "LARKPOST_STANDARD_SMTP=OFF" "LARKPOST_TLS_CA_FILE=/etc/ssl/certs"
    "LARKPOST_CHARSET=" "LARKPOST_MESSAGE_ID_KEY=000102030405060708090a0b0c0d0e0f"
    "LARKPOST_SYSLOG=OFF" "LARKPOST_SYSLOG_PATH=/dev/log")
  string(FIND "${pair}" "=" eq)
  string(SUBSTRING "${pair}" 0 ${eq} var)
  math(EXPR eq "${eq} + 1")
  string(SUBSTRING "${pair}" ${eq} -1 default)
  if(NOT DEFINED ${var})
    set(${var} "${default}")
  endif()
endforeach()
# '|' stands for ';' so that a list survives the command line.
string(REPLACE "|" ";" LARKPOST_PRIMARY_ROUTES "${LARKPOST_PRIMARY_ROUTES}")
larkpost_write_config("${OUT}")
