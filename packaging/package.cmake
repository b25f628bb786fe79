# The Debian package: `cpack -G DEB` in a build folder makes
# kestra_VERSION_ARCH.deb from what `cmake --install` puts under /usr, its
# dependencies (the C library, zlib, the C++ runtime where it is shared)
# found by dpkg-shlibdeps from the programs themselves.
set(CPACK_PACKAGE_NAME kestra)
set(CPACK_PACKAGE_VENDOR "The KESTRA developers")
# packaging/changelog, installed as the package's changelog, is kept by hand:
# its first entry is of this version, and is signed by the maintainer, whose
# address the package gives as its contact. That address is the one the
# project's commits carry; its host is under .example, a name reserved so that
# no mail to it reaches anyone, until the project has an address that does.
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog KESTRA_CHANGELOG_TOP LIMIT_COUNT 1)
if(NOT KESTRA_CHANGELOG_TOP MATCHES "^kestra \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog: its first entry is not of version ${PROJECT_VERSION}: "
                      "'${KESTRA_CHANGELOG_TOP}' (add an entry for this version)")
endif()
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/changelog KESTRA_CHANGELOG_SIGNATURE REGEX "^ -- " LIMIT_COUNT 1)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" KESTRA_MAINTAINER "${KESTRA_CHANGELOG_SIGNATURE}")
set(CPACK_PACKAGE_CONTACT "${KESTRA_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change every ZIP archive in a folder in one pass")
# Each line here is a line of the description, an empty one between two
# paragraphs; cpack folds nothing, so each stays within the 80 columns that
# package managers show.
set(CPACK_PACKAGE_DESCRIPTION [[
kestra erases one member from, adds one file to, or replaces the comment of
every ZIP archive in a folder, and each archive keeps its date. It asks what
to do at the terminal, or takes the answers as options for an unattended run
(a cron job, a CI step), with a dry run that says what each archive would get
and changes nothing; -r walks every folder below.

Each archive is rewritten through a flushed and checked temporary file that
replaces it only when whole, so that a crash leaves the old archive or the
new one; members that are kept are copied byte for byte. The run ends with
the counts of archives changed, with nothing to do and failed, the failed
ones named with their reason.

It comes with its own command interpreter, kestra-shell, and its own
archiver, pkzip, both installed in /usr/libexec/kestra, off the PATH.]])
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
