# A VERSIONINFO resource in every DLL and program of the Windows build, so
# Explorer, installers and crash reports show which stack a file belongs to.
# One generated .rc per target, compiled by the resource compiler.

# What each file is, for the resource's FileDescription; any other target
# is described by its name.
set(ORVEX_FILE_DESCRIPTIONS
  orvex_win32 "Orvex host API"
  courier "Orvex session and physical layers"
  portal "Orvex device channel layer and virtual device"
  spool "Orvex task cache"
  facet "Orvex decode-result parser"
  orvex "Orvex command-line tool"
  orvex_example_host "Orvex example host program")

# Every target defined in `dir` and below it.
function(orvex_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    orvex_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# orvex_add_version_resource(<target> <description>)
function(orvex_add_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ORVEX_RC_FILETYPE VFT_DLL)
  else()
    set(ORVEX_RC_FILETYPE VFT_APP)
  endif()
  set(ORVEX_RC_DESCRIPTION "${description}")
  set(ORVEX_RC_TARGET ${target})
  file(READ ${PROJECT_SOURCE_DIR}/cmake/version.rc.in template)
  string(CONFIGURE "${template}" content @ONLY)
  # A program's manifest declares the Windows versions it supports (Vista
  # to 11); the command-line tool's also asks for UTF-8 as its code page,
  # so its arguments, paths and output are UTF-8 (Windows 10 1903 on).
  set(manifest_file "")
  if(type STREQUAL "EXECUTABLE")
    set(ORVEX_MANIFEST_CODE_PAGE "")
    set(ORVEX_MANIFEST_VISTA "\n      <supportedOS Id=\"{e2011457-1546-43c5-a5fe-008deee3d3f0}\"/><!-- Vista -->")
    if(target STREQUAL "orvex")
      # Its transports are built for Windows 7 (_WIN32_WINNT 0x0601).
      set(ORVEX_MANIFEST_VISTA "")
      target_link_options(${target} PRIVATE -Wl,--minor-subsystem-version,1 -Wl,--minor-os-version,1)
      set(ORVEX_MANIFEST_CODE_PAGE "\n  <application xmlns=\"urn:schemas-microsoft-com:asm.v3\"><windowsSettings><activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage></windowsSettings></application>")
    endif()
    file(READ ${PROJECT_SOURCE_DIR}/cmake/program.manifest.in manifest_template)
    string(CONFIGURE "${manifest_template}" manifest @ONLY)
    set(manifest_file ${CMAKE_BINARY_DIR}/version_rc/${target}.manifest)
    file(GENERATE OUTPUT ${manifest_file} CONTENT "${manifest}")
    string(APPEND content "\n// The program's manifest.\n1 24 \"${manifest_file}\"\n")
  endif()
  set(rc ${CMAKE_BINARY_DIR}/version_rc/${target}.rc)
  file(GENERATE OUTPUT ${rc} CONTENT "${content}")
  target_sources(${target} PRIVATE ${rc})
  if(manifest_file)
    # The resource compiler reads the manifest: a change to it rebuilds the resource.
    set_source_files_properties(${rc} TARGET_DIRECTORY ${target} PROPERTIES OBJECT_DEPENDS ${manifest_file})
  endif()
endfunction()

function(orvex_add_version_resources)
  if(NOT WIN32)
    return()
  endif()
  orvex_collect_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "EXECUTABLE" AND NOT type STREQUAL "SHARED_LIBRARY")
      continue()
    endif()
    list(FIND ORVEX_FILE_DESCRIPTIONS ${target} at)
    if(at GREATER -1)
      math(EXPR at "${at} + 1")
      list(GET ORVEX_FILE_DESCRIPTIONS ${at} description)
    else()
      set(description "Orvex ${target}")
    endif()
    orvex_add_version_resource(${target} "${description}")
  endforeach()
endfunction()
