# The Linux archive, for any distribution: kirdeco-<version>-linux-<arch>.tar.gz with the
# stripped static program in bin/, its man pages and Russian catalogue under share/ (where the
# program looks for the catalogue, beside its bin/), the README, the licence and a notice of
# the libraries linked in under share/doc/kirdeco/, so that unpacking it into a prefix
# (--strip-components=1 -C /usr/local) puts nothing else there, and its SHA-256 beside it. Built twice it is the same bytes: every
# time in it is the release date's, the owners are root, the names sorted, and gzip stores no
# name or time.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(archive_arch arm64)
else()
  set(archive_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(archive_base kirdeco-${PROJECT_VERSION}-linux-${archive_arch})
set(archive_name ${archive_base}.tar.gz)
set(KIRDECO_ARCHIVE ${PROJECT_BINARY_DIR}/${archive_name} CACHE INTERNAL "The Linux archive, for its test")
set(archive_dir ${PROJECT_BINARY_DIR}/archive/${archive_base})
set(archive_man ${PROJECT_BINARY_DIR}/doc)
find_program(KIRDECO_TAR tar REQUIRED)
find_program(KIRDECO_GZIP gzip REQUIRED)

set(archive_catalogue)
set(archive_depends kirdeco)
if(TARGET kirdeco_catalogue)
  list(APPEND archive_depends kirdeco_catalogue)
  set(archive_catalogue
      COMMAND ${CMAKE_COMMAND} -E make_directory ${archive_dir}/share/locale/ru/LC_MESSAGES
      COMMAND ${CMAKE_COMMAND} -E copy ${KIRDECO_CATALOGUE_DIR}/ru/LC_MESSAGES/kirdeco.mo
              ${archive_dir}/share/locale/ru/LC_MESSAGES/)
endif()

add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/${archive_name} ${PROJECT_BINARY_DIR}/${archive_name}.sha256
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/archive
  COMMAND ${CMAKE_COMMAND} -E make_directory ${archive_dir}/bin ${archive_dir}/share/man/man1
          ${archive_dir}/share/man/ru/man1 ${archive_dir}/share/doc/kirdeco
  COMMAND ${CMAKE_STRIP} -o ${archive_dir}/bin/kirdeco $<TARGET_FILE:kirdeco>
  COMMAND ${CMAKE_COMMAND} -E copy ${archive_man}/kirdeco.1 ${archive_dir}/share/man/man1/
  COMMAND ${CMAKE_COMMAND} -E copy ${archive_man}/kirdeco.ru.1 ${archive_dir}/share/man/ru/man1/kirdeco.1
  ${archive_catalogue}
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          ${archive_dir}/share/doc/kirdeco/
  COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/doc/linux-archive-notice.txt
          ${archive_dir}/share/doc/kirdeco/NOTICE
  COMMAND ${KIRDECO_TAR} -C ${PROJECT_BINARY_DIR}/archive --sort=name --format=gnu --mtime=@${KIRDECO_EPOCH}
          --owner=0 --group=0 --numeric-owner --mode=u+rwX,go+rX,go-w -cf ${archive_base}.tar ${archive_base}
  COMMAND ${KIRDECO_GZIP} -9n -f ${archive_base}.tar
  COMMAND ${CMAKE_COMMAND} -E sha256sum ${archive_name} > ${archive_name}.sha256
  DEPENDS ${archive_depends} ${PROJECT_SOURCE_DIR}/doc/kirdeco.1.in
          ${PROJECT_SOURCE_DIR}/doc/kirdeco.ru.1.in ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
          ${PROJECT_SOURCE_DIR}/doc/linux-archive-notice.txt
  WORKING_DIRECTORY ${PROJECT_BINARY_DIR}
  VERBATIM)
add_custom_target(kirdeco_archive ALL DEPENDS ${PROJECT_BINARY_DIR}/${archive_name})
