# Checks the two build inputs the network record is made from: the host table (a JSON object of
# texts) and the upload list (a JSON array of two origins, each a URL with a host and a port).
# A value of the wrong kind is a defect of the build, so the configure fails and names the key or
# entry, rather than the program failing when it first reads the table.
#
# From a project: include(TgHostTable) and tg_check_host_inputs(<hosts file> <uploads file>).
# As a script:    cmake -DTG_HOSTS_FILE=... -DTG_UPLOADS_FILE=... -P cmake/TgHostTable.cmake

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

# The keys every table must give as non-empty texts; the network reads the last three as hosts.
set(TG_HOST_KEYS zone home app api ws files notify cookieDomain short)
set(TG_HOST_NAME_KEYS api ws files)

function(_tg_upload_origin_check file index origin)
  set(where "${file}: upload list entry ${index} (${origin})")
  # scheme "://" [userinfo "@"] host [":" port] [path, query or fragment]
  set(host "[A-Za-z0-9.-]+|\\[[0-9A-Fa-f:.]+\\]")
  if(NOT origin MATCHES "^([A-Za-z][A-Za-z0-9+.-]*)://([^/?#@]*@)?(${host})(:([0-9]*))?([/?#].*)?$")
    message(FATAL_ERROR "${where} is not a URL with a host")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" scheme)
  set(name "${CMAKE_MATCH_3}")
  set(port "${CMAKE_MATCH_5}")
  # A host whose last label is a number is read as an IPv4 address: it must be a whole one.
  if(name MATCHES "(^|\\.)(0[xX][0-9A-Fa-f]*|[0-9]+)\\.?$")
    if(NOT name MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
       OR CMAKE_MATCH_1 GREATER 255 OR CMAKE_MATCH_2 GREATER 255
       OR CMAKE_MATCH_3 GREATER 255 OR CMAKE_MATCH_4 GREATER 255)
      message(FATAL_ERROR "${where} has a host that is not a whole IPv4 address")
    endif()
  endif()
  if(port STREQUAL "")
    if(NOT scheme MATCHES "^(http|https|ws|wss|ftp)$")
      message(FATAL_ERROR "${where} has no port, and ${scheme} has no default port")
    endif()
  else()
    string(LENGTH "${port}" digits)
    if(digits GREATER 5 OR port GREATER 65535)
      message(FATAL_ERROR "${where} has a port above 65535")
    endif()
  endif()
endfunction()

function(tg_check_host_inputs hosts_file uploads_file)
  file(READ "${hosts_file}" hosts)
  file(READ "${uploads_file}" uploads)

  string(JSON type ERROR_VARIABLE err TYPE "${hosts}")
  if(err OR NOT type STREQUAL "OBJECT")
    message(FATAL_ERROR "${hosts_file}: the host table must be a JSON object of texts")
  endif()
  string(JSON count LENGTH "${hosts}")
  if(count GREATER 0)
    math(EXPR last "${count} - 1")
    foreach(i RANGE ${last})
      string(JSON key MEMBER "${hosts}" ${i})
      string(JSON type TYPE "${hosts}" "${key}")
      if(NOT type STREQUAL "STRING")
        message(FATAL_ERROR "${hosts_file}: the host table's \"${key}\" is not a text (${type})")
      endif()
    endforeach()
  endif()
  foreach(key IN LISTS TG_HOST_KEYS)
    string(JSON value ERROR_VARIABLE err GET "${hosts}" "${key}")
    if(err OR value STREQUAL "")
      message(FATAL_ERROR "${hosts_file}: the host table has no text for \"${key}\"")
    endif()
    if(key IN_LIST TG_HOST_NAME_KEYS AND NOT value MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
      message(FATAL_ERROR "${hosts_file}: the host table's \"${key}\" is not a host name (${value})")
    endif()
  endforeach()

  string(JSON type ERROR_VARIABLE err TYPE "${uploads}")
  if(err OR NOT type STREQUAL "ARRAY")
    message(FATAL_ERROR "${uploads_file}: the upload list must be a JSON array of two origins")
  endif()
  string(JSON count LENGTH "${uploads}")
  if(NOT count EQUAL 2)
    message(FATAL_ERROR "${uploads_file}: the upload list must hold two origins, not ${count}")
  endif()
  foreach(i RANGE 1)
    math(EXPR index "${i} + 1")
    string(JSON type TYPE "${uploads}" ${i})
    if(NOT type STREQUAL "STRING")
      message(FATAL_ERROR "${uploads_file}: upload list entry ${index} is not a text (${type})")
    endif()
    string(JSON origin GET "${uploads}" ${i})
    _tg_upload_origin_check("${uploads_file}" ${index} "${origin}")
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  tg_check_host_inputs("${TG_HOSTS_FILE}" "${TG_UPLOADS_FILE}")
endif()
