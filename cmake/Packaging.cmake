# Installing qel and packaging it for Debian.
#
#   cmake --install build --strip --prefix /usr/local --component qel   the binary and its man page
#   scripts/package.sh                                                  the .deb, from the existing build
#
# Components: "qel" (bin/qel, its man page, the docs) and "service" (the
# systemd unit and /etc/default/qel, which it reads; absolute paths, so they
# are meant for the package or a DESTDIR). The package holds both. Its binary
# is stripped: the debug information of a RelWithDebInfo build is most of the
# unstripped file and stays in build/ for a debugger.
include(GNUInstallDirs)

# Not every target is needed to install: the package is built from the
# binary alone, without the tests and benchmarks.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

install(TARGETS qel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT qel)
install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT qel)
# The guide's index is docs/README.md, a name the project's README takes.
install(DIRECTORY docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT qel
        FILES_MATCHING PATTERN "*.md" PATTERN "README.md" EXCLUDE)
install(FILES docs/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} RENAME operators-guide.md COMPONENT qel)
install(FILES packaging/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT qel)

set(QEL_PACKAGE_MAINTAINER "qel maintainers <maintainers@qel.example.org>" CACHE STRING
    "Maintainer field of the Debian package and its changelog")

# Debian wants a changelog in the package's doc folder, compressed without
# a time stamp (so that two builds give the same file).
set(_qel_changelog "${CMAKE_BINARY_DIR}/package-files/changelog")
configure_file(packaging/changelog.in "${_qel_changelog}" @ONLY)
add_custom_command(OUTPUT "${_qel_changelog}.gz"
  COMMAND gzip -9nkf "${_qel_changelog}"
  DEPENDS "${_qel_changelog}"
  VERBATIM)
set(_qel_package_files "${_qel_changelog}.gz")
install(FILES "${_qel_changelog}.gz" DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT qel OPTIONAL)

# The man page is the top-level help, made by help2man from the built
# binary; without help2man there is none.
find_program(QEL_HELP2MAN help2man)
if(QEL_HELP2MAN)
  set(_qel_man "${CMAKE_BINARY_DIR}/package-files/qel.1")
  add_custom_command(OUTPUT "${_qel_man}.gz"
    COMMAND ${CMAKE_COMMAND} -E env NO_COLOR=1 LC_ALL=C.UTF-8 SOURCE_DATE_EPOCH=0
            ${QEL_HELP2MAN} --no-info --no-discard-stderr
            --name "operate a PostgreSQL background-job queue"
            --include "${PROJECT_SOURCE_DIR}/packaging/qel.h2m"
            --output "${_qel_man}" $<TARGET_FILE:qel>
    COMMAND gzip -9nf "${_qel_man}"
    DEPENDS qel "${PROJECT_SOURCE_DIR}/packaging/qel.h2m"
    VERBATIM)
  list(APPEND _qel_package_files "${_qel_man}.gz")
  install(FILES "${_qel_man}.gz" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT qel OPTIONAL)
endif()
# What the package holds besides the binary; scripts/package.sh builds it.
add_custom_target(qel_package_files DEPENDS ${_qel_package_files})

install(FILES packaging/qel-serve.service DESTINATION /lib/systemd/system COMPONENT service)
install(FILES packaging/qel.default DESTINATION /etc/default RENAME qel COMPONENT service
        PERMISSIONS OWNER_READ OWNER_WRITE)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME qel)
set(CPACK_PACKAGE_VENDOR "qel")
set(CPACK_PACKAGE_CONTACT "${QEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "operator's program for a PostgreSQL background-job queue")
set(CPACK_PACKAGE_DESCRIPTION
    "qel creates and upgrades the qel schema of a job queue that lives in\n"
    "PostgreSQL, moves an installation onto queue storage, and serves a JSON\n"
    "admin API with a web UI and signed callback endpoints. The package holds\n"
    "the qel command and the qel-serve systemd service.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS OFF)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    "${PROJECT_SOURCE_DIR}/packaging/debian/postinst"
    "${PROJECT_SOURCE_DIR}/packaging/debian/prerm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/postrm"
    "${PROJECT_SOURCE_DIR}/packaging/debian/conffiles")
set(CPACK_COMPONENTS_ALL qel service)
set(CPACK_DEB_COMPONENT_INSTALL OFF)
set(CPACK_OUTPUT_FILE_PREFIX "${CMAKE_BINARY_DIR}/package")
include(CPack)

# Builds the package from this build and checks it (about a minute, most of
# it lintian's; it runs beside the other tests).
add_test(NAME package/deb
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${PROJECT_SOURCE_DIR}/packaging/tests/test_package.py
  WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/packaging/tests)
set_tests_properties(package/deb PROPERTIES
  ENVIRONMENT "QEL_SOURCE_DIR=${PROJECT_SOURCE_DIR};QEL_BUILD_DIR=${CMAKE_BINARY_DIR};QEL_VERSION=${PROJECT_VERSION}"
  TIMEOUT 900 COST 70)
