# Installation: public headers, the library (static by default, shared with
# -DBUILD_SHARED_LIBS=ON), a CMake package and a pkg-config file.
#
#   find_package(quenzel_core CONFIG REQUIRED)  ->  quenzel_core::quenzel_core
#   pkg-config --cflags --libs quenzel_core
#
# The channel store is an optional component (install component `store`):
#   find_package(quenzel_core CONFIG REQUIRED COMPONENTS store)  ->  quenzel_core::store
#   pkg-config --cflags --libs quenzel_core_store
#
# Both carry the library's dependencies: libsodium always, libcrypto when the
# library links it. A static archive does not record what it links, so for a
# static build the package re-finds every dependency and the pkg-config file
# lists them as plain requirements; a shared library records them itself.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The ABI may change with every 0.x minor version.
set_target_properties(quenzel_core PROPERTIES
  VERSION ${PROJECT_VERSION}
  SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})

get_target_property(_quenzel_links quenzel_core LINK_LIBRARIES)
if("OpenSSL::Crypto" IN_LIST _quenzel_links)
  set(QUENZEL_NEEDS_LIBCRYPTO ON)
  set(_quenzel_pc_deps "libsodium libcrypto")
else()
  set(QUENZEL_NEEDS_LIBCRYPTO OFF)
  set(_quenzel_pc_deps "libsodium")
endif()
if(BUILD_SHARED_LIBS)
  set(QUENZEL_PC_REQUIRES "Requires.private: ${_quenzel_pc_deps}")
else()
  set(QUENZEL_PC_REQUIRES "Requires: ${_quenzel_pc_deps}")
endif()

set(QUENZEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quenzel_core)

install(TARGETS quenzel_core EXPORT quenzel_core-targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/core/include/quenzel_core
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.hpp")
install(EXPORT quenzel_core-targets
  NAMESPACE quenzel_core::
  DESTINATION ${QUENZEL_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quenzel_core-config.cmake.in
  ${PROJECT_BINARY_DIR}/quenzel_core-config.cmake
  INSTALL_DESTINATION ${QUENZEL_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quenzel_core-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/quenzel_core-config.cmake
  ${PROJECT_BINARY_DIR}/quenzel_core-config-version.cmake
  DESTINATION ${QUENZEL_CMAKE_DIR})

# The pkg-config file locates the prefix from its own place, so the install
# tree can be moved (or installed with --prefix) without editing it.
file(RELATIVE_PATH QUENZEL_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" QUENZEL_PC_TO_PREFIX "${QUENZEL_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quenzel_core.pc.in ${PROJECT_BINARY_DIR}/quenzel_core.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quenzel_core.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# ---- the store component ----
if(TARGET quenzel_store)
  set_target_properties(quenzel_store PROPERTIES
    EXPORT_NAME store
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR})
  install(TARGETS quenzel_store EXPORT quenzel_core-store-targets COMPONENT store
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/store/include/quenzel_core/store.hpp
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quenzel_core COMPONENT store)
  install(EXPORT quenzel_core-store-targets
    NAMESPACE quenzel_core::
    DESTINATION ${QUENZEL_CMAKE_DIR} COMPONENT store)
  if(BUILD_SHARED_LIBS)
    set(QUENZEL_STORE_PC_REQUIRES "Requires: quenzel_core\nRequires.private: sqlite3 libsodium")
  else()
    set(QUENZEL_STORE_PC_REQUIRES "Requires: quenzel_core sqlite3 libsodium")
  endif()
  configure_file(${CMAKE_CURRENT_LIST_DIR}/quenzel_core_store.pc.in ${PROJECT_BINARY_DIR}/quenzel_core_store.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/quenzel_core_store.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT store)
endif()
