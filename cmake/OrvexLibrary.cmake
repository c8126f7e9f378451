# orvex_add_library(<target> OUTPUT_NAME <name> DEF <file.def>
#                   [ELF_HIDDEN <symbol>...] SOURCES <src>...)
#
# One of the stack's shared libraries, named lib<name>.so / lib<name>.dll.
# The .def file lists exactly the library's exports. On Windows it drives the
# DLL's export table (stdcall names undecorated); on ELF an export list is
# generated from it, leaving out the ELF_HIDDEN names (those the C library
# also defines), and the library's calls to its own functions bind locally.
function(orvex_add_library target)
  cmake_parse_arguments(ARG "" "OUTPUT_NAME;DEF" "ELF_HIDDEN;SOURCES" ${ARGN})
  add_library(${target} SHARED ${ARG_SOURCES})
  set_target_properties(${target} PROPERTIES PREFIX "lib" IMPORT_PREFIX "lib" OUTPUT_NAME ${ARG_OUTPUT_NAME})
  target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/external/inc>
                             $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/orvex>)
  set(def ${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DEF})
  set_property(TARGET ${target} PROPERTY ORVEX_DEF_FILE ${def})
  set_property(TARGET ${target} PROPERTY ORVEX_ELF_HIDDEN "${ARG_ELF_HIDDEN}")
  set_property(GLOBAL APPEND PROPERTY ORVEX_LIBRARIES ${target})
  if(WIN32)
    target_sources(${target} PRIVATE ${def})
    target_link_options(${target} PRIVATE -static -static-libgcc -static-libstdc++
                        -Wl,--kill-at -Wl,--enable-stdcall-fixup)
    target_link_libraries(${target} PRIVATE orvex_platform)
  else()
    orvex_read_def(${def} names)
    set(map ${CMAKE_CURRENT_BINARY_DIR}/${ARG_OUTPUT_NAME}.map)
    set(text "{\n  global:\n")
    foreach(name IN LISTS names)
      if(NOT name IN_LIST ARG_ELF_HIDDEN)
        string(APPEND text "    ${name};\n")
      endif()
    endforeach()
    string(APPEND text "  local: *;\n};\n")
    file(CONFIGURE OUTPUT ${map} CONTENT "${text}")
    set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${map})
    target_link_options(${target} PRIVATE -Wl,--version-script=${map} -Wl,-Bsymbolic-functions
                        ${ORVEX_NO_UNDEFINED} -Wl,--enable-new-dtags)
    orvex_set_soversion(${target})
    target_link_libraries(${target} PRIVATE orvex_platform)
  endif()
  orvex_install_library(${target} ${def})
endfunction()

# The ELF name carries the major version (libcourier.so.1), so a host built
# against one major never loads another; the libraries find each other
# beside themselves, in the build tree and installed alike.
function(orvex_set_soversion target)
  set_target_properties(${target} PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR}
                        BUILD_RPATH "$ORIGIN" INSTALL_RPATH "$ORIGIN")
endfunction()

# The file name by which one library of the stack loads another at run
# time: the SONAME on ELF, the DLL's name on Windows.
function(orvex_runtime_file_name target out)
  if(WIN32)
    set(${out} "$<TARGET_FILE_NAME:${target}>" PARENT_SCOPE)
  else()
    set(${out} "$<TARGET_SONAME_FILE_NAME:${target}>" PARENT_SCOPE)
  endif()
endfunction()

# Installs a library of the stack: the shared object (with its SONAME link
# and the development link) on ELF; the DLL, its import library and its
# .def file on Windows. Every library is in the CMake package's export set
# (a host links Orvex::host or Orvex::facet; the linker follows the others
# from there).
function(orvex_install_library target def)
  install(TARGETS ${target} EXPORT OrvexTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  if(WIN32)
    install(FILES ${def} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
  endif()
endfunction()

# The export names of a .def file, without ordinals or decorations.
function(orvex_read_def def out)
  file(STRINGS ${def} lines)
  set(names)
  set(in_exports FALSE)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^;")
      continue()
    endif()
    if(line MATCHES "^EXPORTS")
      set(in_exports TRUE)
      continue()
    endif()
    if(in_exports AND line MATCHES "^([A-Za-z_][A-Za-z0-9_]*)")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# orvex_add_msvc_import_library(<target>)
# On Windows, an import library for MSVC's linker (lib<name>.lib) made from
# the library's .def, installed beside the mingw one. The .def names every
# export as the DLL exports it, so no tool needs to strip anything.
function(orvex_add_msvc_import_library target)
  if(NOT WIN32)
    return()
  endif()
  find_program(ORVEX_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14)
  get_target_property(def ${target} ORVEX_DEF_FILE)
  get_target_property(name ${target} OUTPUT_NAME)
  set(lib ${CMAKE_ARCHIVE_OUTPUT_DIRECTORY}/lib${name}.lib)
  if(ORVEX_LLVM_DLLTOOL)
    set(command ${ORVEX_LLVM_DLLTOOL} -m i386)
  else()
    set(command ${CMAKE_DLLTOOL})
  endif()
  add_custom_command(OUTPUT ${lib}
    COMMAND ${command} -d ${def} -D lib${name}.dll -l ${lib}
    DEPENDS ${def}
    COMMENT "Import library of lib${name} for MSVC" VERBATIM)
  add_custom_target(${target}_msvc_lib ALL DEPENDS ${lib})
  set_property(TARGET ${target} PROPERTY ORVEX_MSVC_IMPORT_LIBRARY ${lib})
  install(FILES ${lib} DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development)
endfunction()
