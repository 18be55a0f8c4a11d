# What `cmake --install` puts in place and how `cpack -G DEB` packages it: the binary, the man
# pages (gzipped, as Debian ships them), the JSON Schemas, the bash completion, and README,
# changelog, notes and examples under share/doc.
include(GNUInstallDirs)

# The tool's version string lives in one place, support/version.h; the package takes it from
# there. Debian orders a pre-release before its release with "~": 0.1.0~alpha.5 < 0.1.0.
file(STRINGS ${PROJECT_SOURCE_DIR}/src/support/version.h vq_version_line
  REGEX "VERSION = \"[^\"]+\"")
string(REGEX REPLACE ".*VERSION = \"([^\"]+)\".*" "\\1" VQ_TOOL_VERSION "${vq_version_line}")
if(NOT VQ_TOOL_VERSION MATCHES "^[0-9]")
  message(FATAL_ERROR "cannot read the tool version from src/support/version.h")
endif()
string(REPLACE "-" "~" VQ_DEB_VERSION "${VQ_TOOL_VERSION}")

install(TARGETS vantorquill RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

set(vq_man_pages docs/man/vantorquill.1 docs/man/vantorquill-policy.5)
set(vq_man_gz "")
foreach(page IN LISTS vq_man_pages)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${name})
  set(gz ${CMAKE_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${gz}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${gz}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page}
    COMMENT "Compressing ${name}")
  list(APPEND vq_man_gz ${gz})
  install(FILES ${gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(vq_man_pages ALL DEPENDS ${vq_man_gz})

file(GLOB vq_schemas CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/schemas/*.schema.json)
install(FILES ${vq_schemas} DESTINATION ${CMAKE_INSTALL_DATADIR}/vantorquill/schemas)
install(FILES completion/vantorquill
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
file(GLOB vq_docs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES README.md CHANGELOG.md ${vq_docs} DESTINATION ${CMAKE_INSTALL_DOCDIR})
# What running an example in place leaves behind is no part of it.
install(DIRECTORY examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
  USE_SOURCE_PERMISSIONS
  PATTERN __pycache__ EXCLUDE
  PATTERN vantorquill.lock.json EXCLUDE
  PATTERN build EXCLUDE)

set(CPACK_PACKAGE_NAME vantorquill)
set(CPACK_PACKAGE_VERSION ${VQ_DEB_VERSION})
set(CPACK_PACKAGE_VENDOR "vantorquill maintainers")
set(CPACK_PACKAGE_CONTACT "maintainers@users.noreply.c-seed-693a1d26.example")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "record what a CI command does at run time and gate later runs on its drift")
# The extended description in lines that fit a terminal, as dpkg shows them.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "vantorquill runs a build or test command under ptrace and records the programs"
  "it executes, the files it opens, creates, deletes, renames, reads and writes,"
  "and the connections it attempts. It stores that behaviour in a digested"
  "baseline lockfile and decides the drift of later runs with a JSON policy."
  "Linux x86_64 only.")
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${VQ_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE amd64)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER
  "vantorquill maintainers <maintainers@users.noreply.c-seed-693a1d26.example>")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "bash-completion, python3-jsonschema")
include(CPack)
