# The Debian package: `cpack -G DEB` in a build folder makes
# kestra_VERSION_ARCH.deb from what `cmake --install` puts under /usr, its
# dependencies (the C library, zlib, the C++ runtime where it is shared)
# found by dpkg-shlibdeps from the programs themselves.
set(CPACK_PACKAGE_NAME kestra)
set(CPACK_PACKAGE_VENDOR "The KESTRA developers")
set(CPACK_PACKAGE_CONTACT "The KESTRA developers <kestra@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "change every ZIP archive in a folder in one pass")
set(CPACK_PACKAGE_DESCRIPTION
    "kestra erases one member from, adds one file to, or replaces the comment of every ZIP archive in a folder, each archive keeping its date. It comes with its command interpreter kestra-shell and its archiver pkzip, which rewrites an archive through a flushed and checked temporary file.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
