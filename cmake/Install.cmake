# What an installation holds, and the Debian package that carries it (CPack's DEB generator).
#
# The daemon, its job description, the service-manager stand-in and the sampler stand-in go to
# the fixed paths that the daemon itself uses (its uninstall removes the first two and runs
# the third; it starts the fourth), not to Debian's usual places: see packaging/debian/
# lintian-overrides for each departure. Every path is relative to the prefix "/", so
#   cmake --install build --prefix / [DESTDIR=...]
# lays out the same tree as the package (without the maintainer scripts' group and modes).
# Targets are named, never their folders.
#
# Two packages, one per install component: "helper" (tessary-helper: the service, its clients
# and the runtime of libtessary-client, which speaks the service's protocol and so ships with
# it) and "development" (libtessary-client-dev: what an app builds and signs against).
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME helper)
set(TESSARY_LABEL "K3XV8R1TQ9.tessary.helper")
set(TESSARY_PACKAGE_NAME "tessary-helper")
set(TESSARY_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)
set(TESSARY_DOC_DIR usr/share/doc/${TESSARY_PACKAGE_NAME})

set(executable_mode OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(file_mode OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# The three unsigned executables lose their symbols when installed (the build has no debug
# information to keep). A signed client cannot: stripping would cut its appended signature,
# so it is linked without symbols and signed as it is.
# Every packaged executable is linked with full RELRO (a read-only GOT), as Debian's hardening flags ask.
foreach(target IN ITEMS tessary-helper tessary-launchctl tessary-sampler)
  target_link_options(${target} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
set(TESSARY_STRIPPED_EXECUTABLES Library/PrivilegedHelperTools/${TESSARY_LABEL} bin/launchctl usr/bin/powermetrics)
set(TESSARY_LIBRARY_DIR usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
get_target_property(TESSARY_CLIENT_LIBRARY_VERSION tessary-client VERSION)
get_target_property(TESSARY_CLIENT_SOVERSION tessary-client SOVERSION)
set(TESSARY_CLIENT_LIBRARY ${TESSARY_LIBRARY_DIR}/libtessary-client.so.${TESSARY_CLIENT_LIBRARY_VERSION})

install(PROGRAMS $<TARGET_FILE:tessary-helper> DESTINATION Library/PrivilegedHelperTools
        RENAME ${TESSARY_LABEL} PERMISSIONS ${executable_mode})
install(FILES ${TESSARY_PACKAGING_DIR}/${TESSARY_LABEL}.plist DESTINATION Library/LaunchDaemons
        PERMISSIONS ${file_mode})
install(PROGRAMS $<TARGET_FILE:tessary-launchctl> DESTINATION bin RENAME launchctl PERMISSIONS ${executable_mode})
install(PROGRAMS $<TARGET_FILE:tessary-sampler> DESTINATION usr/bin RENAME powermetrics
        PERMISSIONS ${executable_mode})

# The signed clients. They ship 0755 root:root; the postinst makes them setgid to the client
# group through dpkg-statoverride, since that group is made on the target machine.
set(TESSARY_CLIENTS tessary)
if(TARGET tessary-exporter)
  list(APPEND TESSARY_CLIENTS tessary-exporter)
endif()
foreach(client IN LISTS TESSARY_CLIENTS)
  if(TESSARY_SANITIZE STREQUAL "")
    target_link_options(${client} PRIVATE -s)
  endif()
  target_link_options(${client} PRIVATE -Wl,-z,relro,-z,now)
  install(PROGRAMS $<TARGET_FILE:${client}> DESTINATION usr/bin PERMISSIONS ${executable_mode})
endforeach()

# The client library's runtime, in the helper's package; its development files below.
install(TARGETS tessary-client LIBRARY DESTINATION ${TESSARY_LIBRARY_DIR} PERMISSIONS ${file_mode}
        COMPONENT helper NAMELINK_SKIP)
list(APPEND TESSARY_STRIPPED_EXECUTABLES ${TESSARY_CLIENT_LIBRARY})

find_program(TESSARY_STRIP NAMES ${CMAKE_STRIP} strip REQUIRED)
function(tessary_strip_installed file component)
  install(CODE "execute_process(COMMAND ${TESSARY_STRIP} --strip-unneeded --remove-section=.comment --remove-section=.note
                                        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\" COMMAND_ERROR_IS_FATAL ANY)"
          COMPONENT ${component})
endfunction()
foreach(file IN LISTS TESSARY_STRIPPED_EXECUTABLES)
  tessary_strip_installed(${file} helper)
endforeach()

# Manual pages, compressed as policy asks (-n: no name or time stamp in the bytes).
set(TESSARY_MAN_PAGES launchctl powermetrics ${TESSARY_CLIENTS})
set(compressed_pages)
foreach(page IN LISTS TESSARY_MAN_PAGES)
  set(compressed ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1.gz)
  add_custom_command(OUTPUT ${compressed}
                     COMMAND ${CMAKE_COMMAND} -E copy ${TESSARY_PACKAGING_DIR}/man/${page}.1 ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1
                     COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/${page}.1
                     DEPENDS ${TESSARY_PACKAGING_DIR}/man/${page}.1 VERBATIM)
  list(APPEND compressed_pages ${compressed})
endforeach()
install(FILES ${compressed_pages} DESTINATION usr/share/man/man1 PERMISSIONS ${file_mode})

install(FILES ${TESSARY_PACKAGING_DIR}/systemd/${TESSARY_LABEL}.service DESTINATION lib/systemd/system
        PERMISSIONS ${file_mode})
# The exporter's unit (disabled until an administrator enables it) and its user, made by the
# postinst, where the exporter is built; the operator's guide to it beside the README.
set(TESSARY_EXPORTER_UNIT "")
set(TESSARY_EXPORTER_USER "")
if(TARGET tessary-exporter)
  set(TESSARY_EXPORTER_UNIT tessary-exporter.service)
  set(TESSARY_EXPORTER_USER tessary-exporter)
  install(FILES ${TESSARY_PACKAGING_DIR}/systemd/${TESSARY_EXPORTER_UNIT} DESTINATION lib/systemd/system
          PERMISSIONS ${file_mode})
  install(FILES ${PROJECT_SOURCE_DIR}/docs/exporter-unit.md DESTINATION ${TESSARY_DOC_DIR} PERMISSIONS ${file_mode})
endif()

# For the fleet: the Prometheus rules and the Grafana dashboard of the exporter's metrics.
install(FILES ${TESSARY_PACKAGING_DIR}/monitoring/tessary-rules.yml ${TESSARY_PACKAGING_DIR}/monitoring/tessary-dashboard.json
        DESTINATION usr/share/tessary PERMISSIONS ${file_mode})

# Debian's documentation: copyright, the changelog compressed as policy asks (-n: no name or
# time stamp, so that the same sources give the same bytes), the overrides, the README.
set(changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
                   COMMAND ${CMAKE_COMMAND} -E copy ${TESSARY_PACKAGING_DIR}/debian/changelog ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
                   COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog
                   DEPENDS ${TESSARY_PACKAGING_DIR}/debian/changelog VERBATIM)
install(FILES ${TESSARY_PACKAGING_DIR}/debian/copyright ${changelog_gz} ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${TESSARY_DOC_DIR} PERMISSIONS ${file_mode})
set(TESSARY_CLIENT_COMMENT_OVERRIDES "")
foreach(client IN LISTS TESSARY_CLIENTS)
  string(APPEND TESSARY_CLIENT_COMMENT_OVERRIDES
         "${TESSARY_PACKAGE_NAME}: binary-has-unneeded-section .comment [usr/bin/${client}]\n")
endforeach()
string(STRIP "${TESSARY_CLIENT_COMMENT_OVERRIDES}" TESSARY_CLIENT_COMMENT_OVERRIDES)
set(TESSARY_EXPORTER_INIT_OVERRIDE "")
if(TESSARY_EXPORTER_UNIT)
  set(TESSARY_EXPORTER_INIT_OVERRIDE
      "${TESSARY_PACKAGE_NAME}: package-supports-alternative-init-but-no-init.d-script [lib/systemd/system/${TESSARY_EXPORTER_UNIT}]")
endif()
configure_file(${TESSARY_PACKAGING_DIR}/debian/lintian-overrides.in
               ${CMAKE_CURRENT_BINARY_DIR}/packaging/lintian-overrides @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/lintian-overrides DESTINATION usr/share/lintian/overrides
        RENAME ${TESSARY_PACKAGE_NAME} PERMISSIONS ${file_mode})

add_custom_target(tessary-package-docs ALL DEPENDS ${changelog_gz} ${compressed_pages})

# Bash completion for the clients.
foreach(client IN LISTS TESSARY_CLIENTS)
  install(FILES ${TESSARY_PACKAGING_DIR}/completion/${client} DESTINATION usr/share/bash-completion/completions
          PERMISSIONS ${file_mode})
endforeach()

# ---- The development package: the headers, the link name, pkg-config and CMake package
# files, the signing tool, the guide and the examples.
set(TESSARY_DEV_PACKAGE_NAME "libtessary-client-dev")
set(TESSARY_DEV_DOC_DIR usr/share/doc/${TESSARY_DEV_PACKAGE_NAME})
install(TARGETS tessary-client LIBRARY DESTINATION ${TESSARY_LIBRARY_DIR} COMPONENT development NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/include/tessary/client.h ${PROJECT_SOURCE_DIR}/include/tessary/client.hpp
        DESTINATION usr/include/tessary PERMISSIONS ${file_mode} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/src/capi/tessary-client.pc DESTINATION ${TESSARY_LIBRARY_DIR}/pkgconfig
        PERMISSIONS ${file_mode} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/src/capi/TessaryClientConfig.cmake
              ${PROJECT_BINARY_DIR}/src/capi/TessaryClientConfigVersion.cmake
        DESTINATION ${TESSARY_LIBRARY_DIR}/cmake/TessaryClient PERMISSIONS ${file_mode} COMPONENT development)
target_link_options(tessary-sign PRIVATE -Wl,-z,relro,-z,now)
install(PROGRAMS $<TARGET_FILE:tessary-sign> DESTINATION usr/bin PERMISSIONS ${executable_mode} COMPONENT development)
tessary_strip_installed(usr/bin/tessary-sign development)
set(sign_page ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/tessary-sign.1.gz)
add_custom_command(OUTPUT ${sign_page}
                   COMMAND ${CMAKE_COMMAND} -E copy ${TESSARY_PACKAGING_DIR}/man/tessary-sign.1 ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/tessary-sign.1
                   COMMAND gzip -9nf ${CMAKE_CURRENT_BINARY_DIR}/packaging/man/tessary-sign.1
                   DEPENDS ${TESSARY_PACKAGING_DIR}/man/tessary-sign.1 VERBATIM)
install(FILES ${sign_page} DESTINATION usr/share/man/man1 PERMISSIONS ${file_mode} COMPONENT development)
install(FILES ${TESSARY_PACKAGING_DIR}/debian/copyright ${changelog_gz} ${PROJECT_SOURCE_DIR}/docs/app-developer-guide.md
        DESTINATION ${TESSARY_DEV_DOC_DIR} PERMISSIONS ${file_mode} COMPONENT development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${TESSARY_DEV_DOC_DIR}/examples
        FILE_PERMISSIONS ${file_mode} DIRECTORY_PERMISSIONS ${executable_mode} COMPONENT development)
add_custom_target(tessary-dev-package-docs ALL DEPENDS ${sign_page})

# The maintainer scripts know the label, the group, the clients and the exporter's unit and
# user from here.
set(TESSARY_CLIENT_PATHS "")
foreach(client IN LISTS TESSARY_CLIENTS)
  string(APPEND TESSARY_CLIENT_PATHS " /usr/bin/${client}")
endforeach()
string(STRIP "${TESSARY_CLIENT_PATHS}" TESSARY_CLIENT_PATHS)
set(TESSARY_MAINTAINER_SCRIPTS)
foreach(script preinst postinst prerm postrm)
  configure_file(${TESSARY_PACKAGING_DIR}/debian/${script}.in
                 ${CMAKE_CURRENT_BINARY_DIR}/packaging/${script} @ONLY
                 FILE_PERMISSIONS ${executable_mode})
  list(APPEND TESSARY_MAINTAINER_SCRIPTS ${CMAKE_CURRENT_BINARY_DIR}/packaging/${script})
endforeach()

# ---- The packages.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TESSARY_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX "/")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_PACKAGE_CONTACT "Tessary helper maintainers <maintainers@tessary.example>")
execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE TESSARY_DEB_ARCHITECTURE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${TESSARY_DEB_ARCHITECTURE})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessary.example/helper")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_STRIP_FILES OFF)  # stripping would cut the client's appended signature
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL helper development)
set(CPACK_COMPONENTS_GROUPING IGNORE)

# The service. Library dependencies from dpkg-shlibdeps; adduser for the group and the
# exporter's user, init-system-helpers for deb-systemd-helper and deb-systemd-invoke. The shlibs file tells
# an app's package what libtessary-client needs (the symbols file, per symbol); the trigger
# runs ldconfig for it.
set(CPACK_DEBIAN_HELPER_PACKAGE_NAME ${TESSARY_PACKAGE_NAME})
set(CPACK_DEBIAN_HELPER_FILE_NAME ${TESSARY_PACKAGE_NAME}_${PROJECT_VERSION}_${TESSARY_DEB_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_HELPER_PACKAGE_SECTION admin)
set(CPACK_COMPONENT_HELPER_DESCRIPTION "privileged measurement daemon for a desktop performance monitor
A root service that serves per-process counters (CPU, memory, disk, GPU), the
energy impact of each process from a supervised sampler, and the CPU
temperature over one Unix socket, to the one signed client only. It runs as a
hardened systemd service and can uninstall itself on the client's request.
The package holds the CLI tessary, the Prometheus exporter tessary-exporter
and the runtime of the client library libtessary-client.")
set(CPACK_DEBIAN_HELPER_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)  # no per-package form; the helper holds the only library
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_HELPER_PACKAGE_DEPENDS "adduser, init-system-helpers (>= 1.52)")
set(ldconfig_trigger ${CMAKE_CURRENT_BINARY_DIR}/packaging/triggers)
file(WRITE ${ldconfig_trigger} "activate-noawait ldconfig\n")
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_EXTRA ${TESSARY_MAINTAINER_SCRIPTS} ${ldconfig_trigger}
    ${TESSARY_PACKAGING_DIR}/debian/symbols)
set(CPACK_DEBIAN_HELPER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# What an app builds against. It needs the runtime of exactly this build.
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME ${TESSARY_DEV_PACKAGE_NAME})
set(CPACK_DEBIAN_DEVELOPMENT_FILE_NAME ${TESSARY_DEV_PACKAGE_NAME}_${PROJECT_VERSION}_${TESSARY_DEB_ARCHITECTURE}.deb)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "development files of libtessary-client, the Tessary helper's client library
The C API (tessary/client.h) and the C++ API over it (tessary/client.hpp) of
the library through which an app asks the Tessary helper for its
measurements, with pkg-config and CMake package files, the signing tool
tessary-sign that makes an executable an admitted client, a guide from
find_package to an admitted executable, and examples in C, C++ and Python.")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "${TESSARY_PACKAGE_NAME} (= ${PROJECT_VERSION})")
include(CPack)

# Where the tests find the packages.
set(TESSARY_DEB_FILE ${CPACK_PACKAGE_DIRECTORY}/${CPACK_DEBIAN_HELPER_FILE_NAME})
set(TESSARY_DEV_DEB_FILE ${CPACK_PACKAGE_DIRECTORY}/${CPACK_DEBIAN_DEVELOPMENT_FILE_NAME})

# `cmake --build build --target tessary-deb` builds both into build/package/:
# tessary-helper_<version>_<arch>.deb and libtessary-client-dev_<version>_<arch>.deb.
add_custom_target(tessary-deb
                  COMMAND ${CMAKE_CPACK_COMMAND} --config ${CMAKE_BINARY_DIR}/CPackConfig.cmake
                  WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                  COMMENT "Building the Debian packages" VERBATIM)
add_dependencies(tessary-deb tessary-helper tessary-launchctl tessary-sampler tessary-package-docs ${TESSARY_CLIENTS}
                 tessary-client tessary-sign tessary-dev-package-docs)
