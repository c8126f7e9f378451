# Checks that a Windows file carries the project's version resource: the
# UTF-16 strings FileVersion, ProductVersion and ProductName with their
# values, as the resource compiler lays them out (key, padding, value).
# -DFILE=<dll or exe> -DVERSION=<x.y.z> -DPRODUCT=<product name>
function(utf16_hex text out)
  string(HEX "${text}" hex)
  string(REGEX REPLACE "(..)" "\\100" hex "${hex}")
  set(${out} ${hex} PARENT_SCOPE)
endfunction()

file(READ ${FILE} content HEX)
foreach(pair "FileVersion=${VERSION}" "ProductVersion=${VERSION}" "ProductName=${PRODUCT}")
  string(REPLACE "=" ";" pair "${pair}")
  list(GET pair 0 key)
  list(GET pair 1 value)
  utf16_hex("${key}" key_hex)
  utf16_hex("${value}" value_hex)
  if(NOT content MATCHES "${key_hex}(0000)+${value_hex}0000")
    message(FATAL_ERROR "${FILE}: no version resource string ${key} = ${value}")
  endif()
endforeach()
message(STATUS "${FILE}: ${PRODUCT} ${VERSION}")
