# Install rules and the Debian package (CPack). scripts/package drives it; the update bundle
# (Quillory-<version>-linux-<arch>.tar.gz) is assembled by that script from the same install.
#
# Installed layout (prefix /usr):
#   lib/quillory/quillory             the executable; resources are found beside it
#   lib/quillory/lib/quillory-updater.so  the updater's network, signature and archive code (a
#                                     private module: a folder of its own keeps ldconfig out)
#   lib/quillory/resources/workbench  a copy of QUILLORY_WORKBENCH_DIR
#   lib/quillory/node-<arch>-unknown-linux-gnu  the Node runtime that runs the workbench where the
#                                     system has none new enough (QUILLORY_NODE_RUNTIME); never
#                                     on PATH, the app finds it beside its executable
#   lib/quillory/resources/node-runtime/LICENSE  that runtime's licence text
#   bin/quillory                      symbolic link to ../lib/quillory/quillory
#   share/applications, share/metainfo, share/icons/hicolor
#   share/man/man1/quillory.1.gz, share/doc/quillory/{copyright,changelog.gz}
# There is no .quillory-bundle marker here: the package manager updates this install.

set(QUILLORY_WORKBENCH_DIR "${CMAKE_SOURCE_DIR}/dev/workbench" CACHE PATH
    "workbench folder (server.js and its files) installed as resources/workbench")
if(NOT EXISTS "${QUILLORY_WORKBENCH_DIR}/server.js")
  message(FATAL_ERROR "QUILLORY_WORKBENCH_DIR has no server.js: ${QUILLORY_WORKBENCH_DIR}")
endif()

set(_app_dir lib/quillory)
install(TARGETS quillory RUNTIME DESTINATION ${_app_dir})
# The updater's module, loaded from lib/ beside the executable on the first update step. Not
# in the executable's own folder: a shared object there would have the package call ldconfig.
install(TARGETS quillory_updater_io LIBRARY DESTINATION ${_app_dir}/lib)
# The stand-in's own tests and misbehaving fixtures are development files, not part of an app.
set(_workbench_excludes)
if(QUILLORY_WORKBENCH_DIR STREQUAL "${CMAKE_SOURCE_DIR}/dev/workbench")
  set(_workbench_excludes PATTERN "test" EXCLUDE PATTERN "fixtures" EXCLUDE)
endif()
# A .env holds one user's keys: never shipped, and an update keeps the user's own.
install(DIRECTORY "${QUILLORY_WORKBENCH_DIR}/" DESTINATION ${_app_dir}/resources/workbench
        USE_SOURCE_PERMISSIONS PATTERN "node_modules/.cache" EXCLUDE REGEX "/\\.env$" EXCLUDE
        ${_workbench_excludes})

# scripts/package passes the pinned runtime (packaging/node-runtime.env), fetched and checked.
set(QUILLORY_NODE_RUNTIME "" CACHE FILEPATH
    "Node executable installed beside quillory; its LICENSE beside it; empty: none")
if(QUILLORY_NODE_RUNTIME)
  install(PROGRAMS ${QUILLORY_NODE_RUNTIME} DESTINATION ${_app_dir}
          RENAME node-${CMAKE_SYSTEM_PROCESSOR}-unknown-linux-gnu)
  get_filename_component(_node_dir ${QUILLORY_NODE_RUNTIME} DIRECTORY)
  install(FILES ${_node_dir}/LICENSE DESTINATION ${_app_dir}/resources/node-runtime)
  # What lintian says of that upstream build, each with its reason.
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/quillory.lintian-overrides
          DESTINATION share/lintian/overrides RENAME quillory)
endif()

file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/packaging)
file(CREATE_LINK ../lib/quillory/quillory ${CMAKE_BINARY_DIR}/packaging/quillory SYMBOLIC)
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillory DESTINATION bin)

install(FILES ${CMAKE_SOURCE_DIR}/packaging/quillory.app.desktop DESTINATION share/applications)
# SOURCE_DATE_EPOCH, when set, fixes the release date (reproducible packages).
string(TIMESTAMP QUILLORY_RELEASE_DATE "%Y-%m-%d" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/app.quillory.quillory.metainfo.xml.in
               ${CMAKE_BINARY_DIR}/packaging/app.quillory.quillory.metainfo.xml @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/packaging/app.quillory.quillory.metainfo.xml
        DESTINATION share/metainfo)
foreach(size 16 24 32 48 64 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/icons/${size}x${size}.png
          DESTINATION share/icons/hicolor/${size}x${size}/apps RENAME quillory.app.png)
endforeach()

# The manual page and the Debian changelog, compressed as Debian wants them (gzip -9, no name
# or time stamp inside, so the package is reproducible).
set(_compressed)
foreach(pair "quillory.1|quillory.1.gz" "debian/changelog|changelog.gz")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 _from)
  list(GET pair 1 _to)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/packaging/${_from})
  execute_process(COMMAND gzip -9nc ${CMAKE_SOURCE_DIR}/packaging/${_from}
                  OUTPUT_FILE ${CMAKE_BINARY_DIR}/packaging/${_to} RESULT_VARIABLE _gzip)
  if(NOT _gzip EQUAL 0)
    message(FATAL_ERROR "cannot compress packaging/${_from}")
  endif()
endforeach()
install(FILES ${CMAKE_BINARY_DIR}/packaging/quillory.1.gz DESTINATION share/man/man1)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright
              ${CMAKE_BINARY_DIR}/packaging/changelog.gz
        DESTINATION share/doc/quillory)

# --- Debian package --------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_CONTACT "Quillory <hello@quillory.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop shell of the Quillory product-image workbench")
# Lines of the long description stay under 80 columns in the control file.
set(CPACK_PACKAGE_DESCRIPTION
    "Quillory starts the local workbench service, shows its page in a window of\n\
its own, keeps the image-provider settings with API keys in the system\n\
keyring, shares the workbench on the local network behind an access code and\n\
shows its state in the tray.")
set(CPACK_PACKAGE_HOMEPAGE_URL "https://quillory.app/")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# dpkg-shlibdeps names the libraries the executable links (WebKitGTK 4.1, GTK 3, libsecret,
# libcurl, libsodium, ICU ...) and the shipped Node runtime's (libc, libstdc++) with their
# versions; named here: what it runs or may not link yet. Node itself ships inside: the system's
# may be too old (Debian 12 has 18).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libarchive13, libzstd1, lsof, procps")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, gnome-keyring | kwalletmanager")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)

# --- helpers of scripts/faults (built on demand) ---------------------------------------------
add_executable(fault_saves EXCLUDE_FROM_ALL tests/faults/saves.cpp)
target_link_libraries(fault_saves PRIVATE quillory_core quillory_warnings)
if(QUILLORY_GTK)
  pkg_check_modules(XTST IMPORTED_TARGET x11 xtst)
  if(XTST_FOUND)
    add_executable(fault_xdrive EXCLUDE_FROM_ALL tests/faults/xdrive.c)
    target_link_libraries(fault_xdrive PRIVATE PkgConfig::XTST)
  endif()
endif()
