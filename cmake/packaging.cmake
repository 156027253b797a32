# Install rules and the release packages, both named after the project version.
#   Linux:   cmake --install build            /usr/local/bin/tarnwick, the desktop entry, the
#                                             icon, the manual page, README and licence
#            (cd build && cpack)              build/packages/tarnwick_<version>_<arch>.deb, arch
#                                             amd64 or (cross-built) arm64
#   Windows: (cd build-win && cpack)          build-win/packages/Tarnwick-<version>-win64.zip
# scripts/release.sh makes both into dist/. Installing and packaging take the program as it was
# last built (they do not build everything first, so the tests need not be built for a package).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
include(GNUInstallDirs)

set(TARNWICK_MAINTAINER "Quorvale <tarnwick@quorvale.com>" CACHE STRING
  "Maintainer field of the Debian package")
set(TW_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${TW_PACKAGING_OUT})
# Changing one of these files re-runs the configuration that turns it into what is installed.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/LICENSE
  ${CMAKE_SOURCE_DIR}/packaging/tarnwick.1 ${CMAKE_SOURCE_DIR}/packaging/README.txt
  ${CMAKE_SOURCE_DIR}/packaging/changelog ${CMAKE_SOURCE_DIR}/README.md)

set(CPACK_PACKAGE_NAME tarnwick)
set(CPACK_PACKAGE_VENDOR Quorvale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "compiles and uploads Arduino sketches for the Quorvale web designer")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip holds the program, a README for Windows users and the licence, each text with
  # Windows line ends. The program links RE2, libarchive, zlib and the mingw-w64 runtime in
  # statically, so their notices travel with it.
  install(TARGETS tarnwick RUNTIME DESTINATION .)
  function(tw_write_crlf out text)
    string(REPLACE "\r\n" "\n" text "${text}")
    string(REPLACE "\n" "\r\n" text "${text}")
    file(WRITE ${out} "${text}")
  endfunction()
  file(READ ${CMAKE_SOURCE_DIR}/packaging/README.txt text)
  string(CONFIGURE "${text}" text @ONLY)
  tw_write_crlf(${TW_PACKAGING_OUT}/README.txt "${text}")
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE text)
  tw_write_crlf(${TW_PACKAGING_OUT}/LICENSE.txt "${text}")
  file(GLOB TW_RE2_LICENSE ${TW_WIN_DEPS}/../src/re2-*/LICENSE)
  file(GLOB TW_ARCHIVE_LICENSE ${TW_WIN_DEPS}/../src/libarchive-*/COPYING)
  set(notices "Tarnwick for Windows contains these libraries, linked into tarnwick.exe.\n")
  foreach(entry "RE2;${TW_RE2_LICENSE}" "libarchive;${TW_ARCHIVE_LICENSE}"
      "zlib;/usr/share/doc/libz-mingw-w64-dev/copyright"
      "the mingw-w64 runtime;/usr/share/doc/mingw-w64-x86-64-dev/copyright")
    list(GET entry 0 what)
    list(GET entry 1 file)
    if(NOT EXISTS "${file}")
      message(FATAL_ERROR "The licence of ${what} is missing: ${file}")
    endif()
    file(READ ${file} text)
    string(APPEND notices "\n\n==== ${what} ====\n\n${text}")
  endforeach()
  tw_write_crlf(${TW_PACKAGING_OUT}/THIRD-PARTY.txt "${notices}")
  install(FILES ${TW_PACKAGING_OUT}/README.txt ${TW_PACKAGING_OUT}/LICENSE.txt
    ${TW_PACKAGING_OUT}/THIRD-PARTY.txt DESTINATION .)

  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME Tarnwick-${PROJECT_VERSION}-win64)
  # The files sit in one folder, Tarnwick-<version>-win64, so that an unzip on the command line
  # does not spill them into the current folder.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
else()
  install(TARGETS tarnwick RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/packaging/tarnwick.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${CMAKE_SOURCE_DIR}/resources/tarnwick.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps)
  # The installed README: its picture is installed beside it; the contributors' files and the
  # licence file are not, so their links become plain text (the licence is in copyright).
  file(READ ${CMAKE_SOURCE_DIR}/README.md TW_README)
  string(REGEX REPLACE "\\[([^]]*)\\]\\((CONTRIBUTING|ARCHITECTURE)\\.md[^)]*\\)"
    "\\1 (in Tarnwick's source)" TW_README "${TW_README}")
  string(REPLACE "[LICENSE](LICENSE)" "the file copyright beside this one" TW_README "${TW_README}")
  file(WRITE ${TW_PACKAGING_OUT}/README.md "${TW_README}")
  install(FILES ${TW_PACKAGING_OUT}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
  install(FILES ${CMAKE_SOURCE_DIR}/docs/tarnwick-page.png DESTINATION ${CMAKE_INSTALL_DOCDIR}/docs)

  # The licence goes where Debian keeps one, /usr/share/doc/tarnwick/copyright, in Debian's
  # machine-readable form: the MIT licence is "Expat" there, its text indented by one space and
  # its empty lines written as " .".
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE TW_LICENSE)
  string(REGEX REPLACE "^MIT License\n\nCopyright \\(c\\) ([^\n]*)\n\n" "" TW_LICENSE_BODY
    "${TW_LICENSE}")
  set(TW_COPYRIGHT_HOLDER ${CMAKE_MATCH_1})
  if(NOT TW_COPYRIGHT_HOLDER)
    message(FATAL_ERROR "LICENSE does not start with the MIT licence's heading and copyright line")
  endif()
  string(STRIP "${TW_LICENSE_BODY}" TW_LICENSE_BODY)
  string(REPLACE "\n\n" "\n.\n" TW_LICENSE_BODY "${TW_LICENSE_BODY}")
  string(REPLACE "\n" "\n " TW_LICENSE_BODY "${TW_LICENSE_BODY}")
  file(WRITE ${TW_PACKAGING_OUT}/copyright
    "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
    "Upstream-Name: Tarnwick\n\n"
    "Files: *\nCopyright: ${TW_COPYRIGHT_HOLDER}\nLicense: Expat\n ${TW_LICENSE_BODY}\n")
  install(FILES ${TW_PACKAGING_OUT}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  if(TARNWICK_STATIC_DEPS)
    # The portable build carries RE2, libarchive, libcurl, OpenSSL and zlib inside the program:
    # their licences go beside its own, and lintian is told that the copies are meant.
    set(notices "Tarnwick contains these libraries, linked into /usr/bin/tarnwick and built from
"
      "Debian's source packages of them.
")
    file(READ ${TARNWICK_STATIC_DEPS}/packages TW_STATIC_PACKAGES)
    string(STRIP "${TW_STATIC_PACKAGES}" TW_STATIC_PACKAGES)
    string(REPLACE " " ";" TW_STATIC_PACKAGES "${TW_STATIC_PACKAGES}")
    foreach(what IN LISTS TW_STATIC_PACKAGES)
      set(file ${TARNWICK_STATIC_DEPS}/licenses/${what}.copyright)
      if(NOT EXISTS ${file})
        message(FATAL_ERROR "The licence of ${what} is missing: ${file}")
      endif()
      file(READ ${file} text)
      string(APPEND notices "

==== ${what} ====

${text}")
    endforeach()
    file(WRITE ${TW_PACKAGING_OUT}/THIRD-PARTY "${notices}")
    install(FILES ${TW_PACKAGING_OUT}/THIRD-PARTY DESTINATION ${CMAKE_INSTALL_DOCDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME tarnwick)
  endif()

  # The release history, in Debian's changelog form (its top entry names the version being
  # packaged; the package check compares the two), and the manual page, both compressed the
  # way Debian wants them (gzip -9n: no name, no time stamp).
  find_program(TW_GZIP gzip REQUIRED)
  execute_process(COMMAND ${TW_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/changelog
    OUTPUT_FILE ${TW_PACKAGING_OUT}/changelog.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${TW_PACKAGING_OUT}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})
  configure_file(${CMAKE_SOURCE_DIR}/packaging/tarnwick.1 ${TW_PACKAGING_OUT}/tarnwick.1 @ONLY)
  execute_process(COMMAND ${TW_GZIP} -9n -c ${TW_PACKAGING_OUT}/tarnwick.1
    OUTPUT_FILE ${TW_PACKAGING_OUT}/tarnwick.1.gz COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${TW_PACKAGING_OUT}/tarnwick.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${TARNWICK_MAINTAINER})
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # Depends comes from the program's shared libraries, through dpkg-shlibdeps. A cross build
  # asks it at packaging time with the cross glibc's library information (cmake/cross-deb.cmake),
  # and is packaged for its own architecture.
  if(CMAKE_CROSSCOMPILING)
    if(NOT CMAKE_SYSTEM_PROCESSOR STREQUAL aarch64)
      message(FATAL_ERROR "No Debian architecture known for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE arm64)
    set(TW_CROSS_DEB_ARCH arm64)
    set(TW_CROSS_DEB_MULTIARCH aarch64-linux-gnu)
    set(TW_CROSS_DEB_PROGRAM ${CMAKE_BINARY_DIR}/tarnwick)
    configure_file(${CMAKE_SOURCE_DIR}/cmake/cross-deb.cmake ${TW_PACKAGING_OUT}/cross-deb.cmake
      @ONLY)
    set(CPACK_PROJECT_CONFIG_FILE ${TW_PACKAGING_OUT}/cross-deb.cmake)
  else()
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  endif()
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
  set(CPACK_PACKAGE_DESCRIPTION
    "Tarnwick runs on the maker's computer and serves HTTP on 127.0.0.1:47210
only, so that the hosted Quorvale designer, or the test page Tarnwick
serves itself, can list the USB serial ports with boards on them, compile
an Arduino sketch for a chosen board and upload it. Every step and every
output line is streamed back to the page as it happens.

It drives the Arduino CLI, which it downloads into its own data folder on
first use. It adds nobody to any group: uploading needs write access to
the serial port (the dialout group on Debian), as its README explains.")
endif()

include(CPack)
