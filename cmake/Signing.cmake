# Code signing of the client, and the anchor the daemon trusts.
#
# By default the build makes its own development anchor (a self-signed CA) and a team
# certificate issued by it (subject OU K3XV8R1TQ9, code-signing usage), with their keys, in
# <build>/signing/. Nothing of it is committed; a fresh build tree gets fresh keys. A
# distributor points the settings below at their own anchor and team certificate instead.
set(TESSARY_TEAM_IDENTIFIER "K3XV8R1TQ9")
set(TESSARY_SIGNING_DIR ${CMAKE_BINARY_DIR}/signing)
set(TESSARY_GATE_ANCHOR "${TESSARY_SIGNING_DIR}/anchor.pem" CACHE FILEPATH
    "PEM certificate the daemon trusts as the one anchor of client signatures")
set(TESSARY_SIGNING_KEY "${TESSARY_SIGNING_DIR}/team.key" CACHE FILEPATH "Private key that signs the client")
set(TESSARY_SIGNING_CERT "${TESSARY_SIGNING_DIR}/team.pem" CACHE FILEPATH "Team certificate that signs the client")
set(TESSARY_SIGNING_CHAIN "" CACHE FILEPATH "Intermediate certificates carried in the signature (optional)")
# The secure configuration: the client is installed root-owned and setgid to this group (made
# by the install, owning nothing, with no members), and the daemon, which resolves the name at
# start and refuses to run without it, admits no other user's process unless it connected
# with that group in secure-execution mode. The development setting below turns all of that
# off; it is never the default.
set(TESSARY_CLIENT_GROUP "tessary-client" CACHE STRING "Group the client is installed setgid to")
option(TESSARY_DEVELOPMENT_GATE_WITHOUT_CLIENT_GROUP
       "Development only: admit a signed client without the client group and secure execution" OFF)
# Who may uninstall: root and the members of this group (resolved at start; none when missing).
set(TESSARY_ADMINISTRATORS_GROUP "sudo" CACHE STRING "Group whose members may uninstall the service")
# The end-to-end daemon of the test build takes the client group by number, so that tests on
# the host lay out a setgid client without adding a group to the machine.
set(TESSARY_TEST_CLIENT_GROUP_ID 4242 CACHE STRING "Client gid of the test build's end-to-end daemon")

find_program(TESSARY_OPENSSL openssl REQUIRED)

function(tessary_openssl)
  execute_process(COMMAND ${TESSARY_OPENSSL} ${ARGN} WORKING_DIRECTORY ${TESSARY_SIGNING_DIR}
                  RESULT_VARIABLE result OUTPUT_QUIET ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "openssl ${ARGN} failed: ${error}")
  endif()
endfunction()

# Makes the development anchor and team certificate once per build tree.
if(NOT EXISTS ${TESSARY_SIGNING_DIR}/team.pem)
  file(MAKE_DIRECTORY ${TESSARY_SIGNING_DIR})
  file(WRITE ${TESSARY_SIGNING_DIR}/openssl.cnf [=[
[req]
distinguished_name = dn
prompt = no
[dn]
[anchor]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[team]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
]=])
  string(RANDOM LENGTH 16 ALPHABET 0123456789abcdef serial)
  tessary_openssl(req -config openssl.cnf -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc
                  -keyout anchor.key -out anchor.pem -days 3650 -extensions anchor
                  -subj "/O=Tessary Development/CN=Tessary Development Anchor")
  tessary_openssl(req -config openssl.cnf -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -noenc
                  -keyout team.key -out team.csr
                  -subj "/O=Tessary Development/OU=${TESSARY_TEAM_IDENTIFIER}/CN=Tessary Development Team")
  tessary_openssl(x509 -req -in team.csr -CA anchor.pem -CAkey anchor.key -set_serial 0x${serial}
                  -days 825 -extfile openssl.cnf -extensions team -out team.pem)
  file(CHMOD ${TESSARY_SIGNING_DIR}/anchor.key ${TESSARY_SIGNING_DIR}/team.key PERMISSIONS OWNER_READ OWNER_WRITE)
endif()

# The anchor is compiled into the daemon: it reads no configuration at run time. A file that
# is not a certificate fails the configuration rather than a daemon that admits nobody.
execute_process(COMMAND ${TESSARY_OPENSSL} x509 -noout -in ${TESSARY_GATE_ANCHOR}
                RESULT_VARIABLE anchor_result OUTPUT_QUIET ERROR_QUIET)
if(NOT anchor_result EQUAL 0)
  message(FATAL_ERROR "TESSARY_GATE_ANCHOR (${TESSARY_GATE_ANCHOR}) is not a PEM certificate")
endif()
file(READ ${TESSARY_GATE_ANCHOR} TESSARY_GATE_ANCHOR_PEM)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${TESSARY_GATE_ANCHOR})
foreach(group IN ITEMS TESSARY_CLIENT_GROUP TESSARY_ADMINISTRATORS_GROUP)
  if(NOT ${group} MATCHES "^[a-z_][a-z0-9_-]*$")
    message(FATAL_ERROR "${group} (${${group}}) is not a group name")
  endif()
endforeach()
if(NOT TESSARY_TEST_CLIENT_GROUP_ID MATCHES "^[1-9][0-9]*$")
  message(FATAL_ERROR "TESSARY_TEST_CLIENT_GROUP_ID must be a numeric gid other than 0")
endif()
if(TESSARY_DEVELOPMENT_GATE_WITHOUT_CLIENT_GROUP)
  message(WARNING "TESSARY_DEVELOPMENT_GATE_WITHOUT_CLIENT_GROUP: the daemon admits a signed client run "
                  "with LD_PRELOAD, traced after admission, or relayed; never install this build")
  set(TESSARY_CLIENT_GROUP_VALUE "std::nullopt")
else()
  set(TESSARY_CLIENT_GROUP_VALUE "std::string_view(\"${TESSARY_CLIENT_GROUP}\")")
endif()

# Signs TARGET as its last build step with the build's team certificate.
#   tessary_sign_executable(TARGET [IDENTIFIER id])   (default: the client identifier)
function(tessary_sign_executable target)
  cmake_parse_arguments(S "" "IDENTIFIER" "" ${ARGN})
  if(NOT S_IDENTIFIER)
    set(S_IDENTIFIER ${TESSARY_CLIENT_IDENTIFIER})
  endif()
  set(chain)
  if(TESSARY_SIGNING_CHAIN)
    set(chain --chain ${TESSARY_SIGNING_CHAIN})
  endif()
  add_dependencies(${target} tessary-sign)
  if(TESSARY_SANITIZE STREQUAL "address")
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/cmake/secure_execution_lsan.cpp)
  endif()
  add_custom_command(TARGET ${target} POST_BUILD
                     COMMAND $<TARGET_FILE:tessary-sign> sign --key ${TESSARY_SIGNING_KEY}
                             --cert ${TESSARY_SIGNING_CERT} ${chain} --identifier ${S_IDENTIFIER}
                             $<TARGET_FILE:${target}>
                     COMMENT "Signing ${target} as ${S_IDENTIFIER}" VERBATIM)
endfunction()
