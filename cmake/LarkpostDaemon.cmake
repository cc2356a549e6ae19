# larkpost_daemon(TARGET CONFIG_DIR [TLS]): a site's daemon, the executable
# TARGET, from the config.h in CONFIG_DIR. Every site value is a constant of
# config.h, so each site compiles the whole daemon anew: its core, every
# file of util/ but main.cpp, is the static library TARGET_core
# (larkpost_core, which the fuzz targets link too), and main.cpp makes
# the executable, both hardened as Debian's packages are (larkpost_harden,
# which the queue writer uses too). TLS: some relay of the site speaks TLS,
# and OpenSSL is linked in; no other site links it.
set(LARKPOST_CORE_SOURCES
  auth.cpp common.cpp connection.cpp deleter.cpp dialogue.cpp lifetime.cpp listing.cpp message.cpp
  message_id.cpp notice.cpp proctitle.cpp queue.cpp relay.cpp reply.cpp resolve.cpp run.cpp say.cpp secret.cpp
  siphash.cpp tls.cpp transaction.cpp)
list(TRANSFORM LARKPOST_CORE_SOURCES PREPEND "${CMAKE_CURRENT_LIST_DIR}/../util/")

# The hardening Debian builds its packages with (dpkg-buildflags): the stack
# protector, libc calls checked against the sizes the compiler can see
# (_FORTIFY_SOURCE=2, which needs the optimiser, so not in a Debug build, and
# which would bypass the sanitizers' own checks), full RELRO with every
# symbol bound at start, and a position-independent executable. Where the
# compiler takes them: stack clash protection (a large frame is touched a
# page at a time) and control flow protection (-fcf-protection on x86,
# -mbranch-protection=standard on arm64; each compiler refuses the other's).
include(CheckPIESupported)
check_pie_supported()
include(CheckCXXCompilerFlag)
set(LARKPOST_HARDENING_FLAGS -fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
  string(MAKE_C_IDENTIFIER "LARKPOST_CXX_HAS${flag}" known)
  check_cxx_compiler_flag(${flag} ${known})
  if(${known})
    list(APPEND LARKPOST_HARDENING_FLAGS ${flag})
  endif()
endforeach()
function(larkpost_harden target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_compile_options(${target} PRIVATE ${LARKPOST_HARDENING_FLAGS})
  if(NOT LARKPOST_SANITIZE)
    target_compile_options(${target} PRIVATE
      "$<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE;-D_FORTIFY_SOURCE=2>")
  endif()
  target_link_options(${target} PRIVATE "LINKER:-z,relro,-z,now")
endfunction()

# larkpost_core(TARGET CONFIG_DIR [TLS]): the core alone, the static library
# TARGET from LARKPOST_CORE_SOURCES for the config.h in CONFIG_DIR, with no
# hardening of its own.
function(larkpost_core target config_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TLS" "" "")
  find_package(Threads REQUIRED)
  add_library(${target} STATIC ${LARKPOST_CORE_SOURCES})
  target_include_directories(${target} PUBLIC
    "${config_dir}" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/util")
  target_link_libraries(${target} PUBLIC Threads::Threads)
  if(arg_TLS)
    find_package(OpenSSL 3 REQUIRED)
    target_link_libraries(${target} PUBLIC OpenSSL::SSL OpenSSL::Crypto)
  endif()
endfunction()

function(larkpost_daemon target config_dir)
  cmake_parse_arguments(PARSE_ARGV 2 arg "TLS" "" "")
  if(arg_TLS)
    larkpost_core(${target}_core "${config_dir}" TLS)
  else()
    larkpost_core(${target}_core "${config_dir}")
  endif()
  add_executable(${target} "${PROJECT_SOURCE_DIR}/util/main.cpp")
  target_link_libraries(${target} PRIVATE ${target}_core)
  larkpost_harden(${target}_core)
  larkpost_harden(${target})
endfunction()
