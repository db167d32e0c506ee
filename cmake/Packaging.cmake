# Installation of the CMake package config (find_package(kavu)) and the pkg-config file
# (pkg-config kavu-pathtrace), so applications find the libraries like any other.
include(CMakePackageConfigHelpers)

set(KAVU_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kavu)

install(EXPORT kavuTargets NAMESPACE kavu:: DESTINATION ${KAVU_CMAKE_INSTALL_DIR})

configure_package_config_file(
  ${CMAKE_CURRENT_LIST_DIR}/kavuConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavuConfig.cmake
  INSTALL_DESTINATION ${KAVU_CMAKE_INSTALL_DIR})
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/kavuConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/kavuConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kavuConfigVersion.cmake
  DESTINATION ${KAVU_CMAKE_INSTALL_DIR})

# The .pc file names its prefix relative to itself, so an installed tree can move.
file(RELATIVE_PATH KAVU_PC_PREFIX_REL "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavu-pathtrace.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/kavu-pathtrace.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kavu-pathtrace.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The live element's systemd unit (its package is built from debian/, as Debian builds
# packages: dpkg-buildpackage, then lintian; cmake/packaging/NOTES.md).
set(KAVU_SYSTEMD_UNIT_DIR lib/systemd/system CACHE STRING
  "Folder of the element's systemd unit, below the install prefix unless absolute")
install(FILES ${PROJECT_SOURCE_DIR}/element/linux/kavu-element.service
  DESTINATION ${KAVU_SYSTEMD_UNIT_DIR})
