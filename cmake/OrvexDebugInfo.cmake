# Run by `cmake --install` (and so by the packages): a shipped binary is
# installed stripped, with a debug link to its debug information, which the
# Debug component installs beside it in .debug/ (where gdb looks, on both
# platforms). The debug file is made once per build of the binary, in the
# build tree, so the link's checksum and the installed file agree.

function(orvex_debug_file built debug_dir objcopy out)
  get_filename_component(name "${built}" NAME)
  set(debug "${debug_dir}/${name}.debug")
  if("${built}" IS_NEWER_THAN "${debug}")
    file(MAKE_DIRECTORY "${debug_dir}")
    execute_process(COMMAND "${objcopy}" --only-keep-debug "${built}" "${debug}" RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "objcopy --only-keep-debug ${built} failed")
    endif()
  endif()
  set(${out} "${debug}" PARENT_SCOPE)
endfunction()

function(orvex_strip_installed built destination debug_dir objcopy strip)
  get_filename_component(name "${built}" NAME)
  set(installed "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${destination}/${name}")
  orvex_debug_file("${built}" "${debug_dir}" "${objcopy}" debug)
  execute_process(COMMAND "${strip}" --strip-debug --strip-unneeded "${installed}" RESULT_VARIABLE rc)
  if(rc EQUAL 0)
    execute_process(COMMAND "${objcopy}" "--add-gnu-debuglink=${debug}" "${installed}" RESULT_VARIABLE rc)
  endif()
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "stripping ${installed} failed")
  endif()
  message(STATUS "Stripped: ${installed}")
endfunction()

function(orvex_install_debug_file built destination debug_dir objcopy)
  orvex_debug_file("${built}" "${debug_dir}" "${objcopy}" debug)
  file(INSTALL "${debug}" DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}/.debug")
endfunction()
