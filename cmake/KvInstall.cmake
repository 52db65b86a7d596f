# The installed package: the public headers, libkvapi.a and libsigmd.a, a CMake package
# (find_package(Kvapi) gives Kvapi::kvapi and Kvapi::sigmd) and pkg-config files (kvapi,
# sigmd). The link interface carries every option a program needs, the linker options that
# keep the self-registering device families and channel kinds among them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

add_library(Kvapi::kvapi ALIAS kvapi)
add_library(Kvapi::sigmd ALIAS sigmd)

file(GLOB kv_install_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/library/Include/*.h)
install(FILES ${kv_install_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvapi COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libsigmd/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/sigmd
        COMPONENT dev FILES_MATCHING PATTERN "*.h")
install(TARGETS kvapi sigmd EXPORT KvapiTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(EXPORT KvapiTargets NAMESPACE Kvapi:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kvapi COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/KvapiConfig.cmake.in
    ${CMAKE_CURRENT_BINARY_DIR}/KvapiConfig.cmake INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kvapi)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/KvapiConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KvapiConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/KvapiConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/Kvapi COMPONENT dev)

# pkg-config: the same link line, in the order a static link needs.
get_target_property(kv_link_options kvapi INTERFACE_LINK_OPTIONS)
set(KV_PC_LINK_OPTIONS "")
foreach(option IN LISTS kv_link_options)
    string(REPLACE "LINKER:" "-Wl," option "${option}")
    string(APPEND KV_PC_LINK_OPTIONS " ${option}")
endforeach()
string(STRIP "${KV_PC_LINK_OPTIONS}" KV_PC_LINK_OPTIONS)
foreach(pc kvapi sigmd)
    configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc @ONLY)
    install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)
endforeach()
