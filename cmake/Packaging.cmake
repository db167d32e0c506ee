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

# Debian packages (cpack -G DEB in a build folder): the libraries, the tool and the element,
# one package each, from the install rules of each component (the top-level CMakeLists names
# the component of each folder). The element's package carries its systemd unit.
install(FILES ${PROJECT_SOURCE_DIR}/element/linux/kavu-element.service
  DESTINATION lib/systemd/system COMPONENT element)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavu)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kavu path-trace maintainers <maintainers@kavu.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL libraries tool element)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# Dependencies on Debian's libraries come from dpkg-shlibdeps; ours from the packages here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/idl ${PROJECT_BINARY_DIR}/core ${PROJECT_BINARY_DIR}/src)
set(CPACK_DEBIAN_LIBRARIES_PACKAGE_NAME libkavu-pathtrace1)
set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kavu-pathtrace)
set(CPACK_DEBIAN_ELEMENT_PACKAGE_NAME kavu-element)
set(CPACK_DEBIAN_LIBRARIES_DESCRIPTION "kavu path-trace client library and SDK core (C ABI), with headers")
set(CPACK_DEBIAN_TOOL_DESCRIPTION "kavu-pathtrace: traceroute-like tool over the path-trace library")
set(CPACK_DEBIAN_ELEMENT_DESCRIPTION "kavu-element: path-trace element, modelled or live (--linux), with its systemd unit")
set(CPACK_COMPONENT_TOOL_DEPENDS libraries)
set(CPACK_COMPONENT_ELEMENT_DEPENDS libraries)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
include(CPack)
