# larkpost_daemon(TARGET CONFIG_DIR [TLS]): a site's daemon, the executable
# TARGET, from the config.h in CONFIG_DIR. Every site value is a constant of
# config.h, so each site compiles the whole daemon anew: its core, every
# file of util/ but main.cpp, is the static library TARGET_core (what the
# fuzz targets build by hand, beside their own main), and main.cpp makes
# the executable. TLS: some relay of the site speaks TLS, and OpenSSL is
# linked in; no other site links it.
set(LARKPOST_CORE_SOURCES
  auth.cpp common.cpp connection.cpp deleter.cpp dialogue.cpp io.cpp lifetime.cpp listing.cpp message.cpp
  proctitle.cpp queue.cpp reply.cpp run.cpp tls.cpp transaction.cpp)
list(TRANSFORM LARKPOST_CORE_SOURCES PREPEND "${CMAKE_CURRENT_LIST_DIR}/../util/")

function(larkpost_daemon target config_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TLS" "" "")
  find_package(Threads REQUIRED)
  add_library(${target}_core STATIC ${LARKPOST_CORE_SOURCES})
  target_include_directories(${target}_core PUBLIC
    "${config_dir}" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/util")
  target_link_libraries(${target}_core PUBLIC Threads::Threads)
  if(arg_TLS)
    find_package(OpenSSL 3 REQUIRED)
    target_link_libraries(${target}_core PUBLIC OpenSSL::SSL OpenSSL::Crypto)
  endif()
  add_executable(${target} "${PROJECT_SOURCE_DIR}/util/main.cpp")
  target_link_libraries(${target} PRIVATE ${target}_core)
endfunction()
