# Packages as users download them: a .deb on Linux, a .zip on Windows (cpack in the
# build folder makes the one its platform takes).
set(CPACK_PACKAGE_NAME kestrin)
set(CPACK_PACKAGE_VENDOR "The Kestrin developers")
set(CPACK_PACKAGE_CONTACT "Kestrin developers <kestrin@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "insert, remove or check bytes in the records of UNF files")
set(CPACK_PACKAGE_DESCRIPTION "Kestrin rewrites a UNF file, a database export that holds one record a
line as its length, a comma and its raw bytes, record by record. It inserts a
run of bytes at one offset of every record, removes them, or keeps only the
records of one length and reports the others, streaming files of any size in
constant memory.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_LIST_DIR}/../LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/normalize.cmake)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_SOURCE_DIR}/build/packages)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME kestrin-${PROJECT_VERSION}-windows-${CMAKE_SYSTEM_PROCESSOR})
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  add_custom_command(OUTPUT changelog.Debian.gz
    COMMAND gzip -9n < ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian > changelog.Debian.gz
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog.Debian VERBATIM)
  add_custom_target(changelog ALL DEPENDS changelog.Debian.gz)
  install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${CMAKE_CURRENT_BINARY_DIR}/changelog.Debian.gz
    DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrin)
endif()
include(CPack)
