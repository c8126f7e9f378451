# What `cmake --install` puts where (GNUInstallDirs): the public headers in
# include/orvex/, the libraries in lib/ (on Windows the DLLs in bin/, their
# import libraries and .def files in lib/), a CMake package
# (find_package(Orvex): Orvex::host, Orvex::facet) and orvex.pc.
include(CMakePackageConfigHelpers)

set(ORVEX_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/orvex)
set(ORVEX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/Orvex)

# The host API's header and everything it includes, and libfacet's.
install(FILES
    ${PROJECT_SOURCE_DIR}/external/inc/orvex_host.h
    ${PROJECT_SOURCE_DIR}/external/inc/orvex_types.h
    ${PROJECT_SOURCE_DIR}/external/inc/orvex_limits.h
    ${PROJECT_SOURCE_DIR}/external/inc/hal_interface.h
    ${PROJECT_SOURCE_DIR}/external/inc/platform_device.h
    ${PROJECT_SOURCE_DIR}/external/inc/orvex_records.h
    ${PROJECT_SOURCE_DIR}/external/inc/libfacet.h
  DESTINATION ${ORVEX_INSTALL_INCLUDEDIR} COMPONENT Development)

install(EXPORT OrvexTargets NAMESPACE Orvex:: DESTINATION ${ORVEX_INSTALL_CMAKEDIR}
        FILE OrvexTargets.cmake COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/OrvexConfig.cmake.in
  ${CMAKE_BINARY_DIR}/OrvexConfig.cmake INSTALL_DESTINATION ${ORVEX_INSTALL_CMAKEDIR})
# A host built against one major version cannot load another (the SONAMEs
# carry it), so only the same major satisfies a request.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/OrvexConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/OrvexConfig.cmake ${CMAKE_BINARY_DIR}/OrvexConfigVersion.cmake
        DESTINATION ${ORVEX_INSTALL_CMAKEDIR} COMPONENT Development)

# orvex.pc finds its prefix from its own folder, so an unpacked or
# relocated tree works as well as the configured prefix.
file(RELATIVE_PATH ORVEX_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ORVEX_PC_TO_PREFIX "${ORVEX_PC_TO_PREFIX}")
# A host that runs from a private prefix (not a folder the loader searches)
# links with `pkg-config --variable=rpath orvex` as well.
set(ORVEX_PC_RPATH "")
if(WIN32)
  set(ORVEX_PC_LIBS "-lorvex_win32")
else()
  set(ORVEX_PC_LIBS "-lorvex_win32 -lorvex_platform")
  set(ORVEX_PC_RPATH "\n# For a host run from a private prefix: pkg-config --variable=rpath orvex\nrpath=-Wl,-rpath,\${libdir}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/orvex.pc.in ${CMAKE_BINARY_DIR}/orvex.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/orvex.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)

# The guide and the package's own README (what is inside, how to link, how
# to run the tool, where the dissector goes); in the Windows archive the
# README sits at the top.
install(FILES ${PROJECT_SOURCE_DIR}/docs/host-guide.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/host_c DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples
        COMPONENT Development)
if(WIN32)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/packages/README-zip.md DESTINATION . RENAME README.md COMPONENT Runtime)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/docs/packages/README-deb.md DESTINATION ${CMAKE_INSTALL_DOCDIR}
          RENAME README.md COMPONENT Runtime)
endif()

# The shipped binaries go out stripped, their debug information in the
# Debug component (a package of its own), linked by name and checksum.
set(orvex_shipped_binaries orvex_win32 courier portal spool facet orvex)
if(NOT WIN32)
  list(APPEND orvex_shipped_binaries orvex_platform)
endif()
# What `cmake --install` and the packages need built, and nothing more
# (scripts/demo.sh builds it, so an install after the demo finds it all).
add_custom_target(shipped)
add_dependencies(shipped ${orvex_shipped_binaries})
foreach(library orvex_win32 facet)
  if(TARGET ${library}_msvc_lib)
    add_dependencies(shipped ${library}_msvc_lib) # the MSVC import libraries
  endif()
endforeach()
foreach(component Runtime Debug)
  install(CODE "include(\"${PROJECT_SOURCE_DIR}/cmake/OrvexDebugInfo.cmake\")" COMPONENT ${component})
endforeach()
foreach(binary IN LISTS orvex_shipped_binaries)
  get_target_property(type ${binary} TYPE)
  if(WIN32 OR type STREQUAL "EXECUTABLE")
    set(destination ${CMAKE_INSTALL_BINDIR})
  else()
    set(destination ${CMAKE_INSTALL_LIBDIR})
  endif()
  set(debug_dir ${CMAKE_BINARY_DIR}/debuginfo)
  install(CODE "orvex_strip_installed(\"$<TARGET_FILE:${binary}>\" ${destination} \"${debug_dir}\"
                                      \"${CMAKE_OBJCOPY}\" \"${CMAKE_STRIP}\")" COMPONENT Runtime)
  install(CODE "orvex_install_debug_file(\"$<TARGET_FILE:${binary}>\" ${destination} \"${debug_dir}\"
                                         \"${CMAKE_OBJCOPY}\")" COMPONENT Debug)
endforeach()
