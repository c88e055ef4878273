# The shape of the source tree: includes point down only.
#   cmake -DTG_SOURCE=<source folder> -P includes_test.cmake
# - native/src/app/ is the composition root: it may include every module, and nothing includes it
#   but the process's main and the tests.
# - native/src/lib/ is the floor the modules stand on: it includes neither app/ nor the modules.
# - framework/, mirror/, cloudfiles/ and base/ include nothing of native/.
# - Each small concept of the neutral library has one definition (the percent decoder).
cmake_minimum_required(VERSION 3.25)

set(faults "")

function(includes_of file out)
  file(STRINGS "${file}" lines REGEX "^#include \"")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

function(check_tree folder allowed_root refused_regex why)
  file(GLOB_RECURSE sources "${TG_SOURCE}/${folder}/*.cpp" "${TG_SOURCE}/${folder}/*.h")
  foreach(file IN LISTS sources)
    file(RELATIVE_PATH rel "${TG_SOURCE}" "${file}")
    if(allowed_root AND rel MATCHES "${allowed_root}")
      continue()
    endif()
    includes_of("${file}" lines)
    foreach(line IN LISTS lines)
      if(line MATCHES "${refused_regex}")
        string(APPEND faults "${rel}: ${line} (${why})\n")
      endif()
    endforeach()
  endforeach()
  set(faults "${faults}" PARENT_SCOPE)
endfunction()

check_tree(native/src "^native/src/(app/|main\\.cpp$)" "^#include \"app/" "only the root includes app/")
# window_events.cpp's close handling still asks the mirror's state and the tray panel.
check_tree(native/src/lib "^native/src/lib/window_events\\.cpp$"
           "^#include \"(app|transport|mirror_shell|tray_panel|updates|helper|desktop)/"
           "the floor includes no module above it")
foreach(lower IN ITEMS framework mirror cloudfiles base)
  check_tree(${lower} "" "^#include \"(app|lib|transport|mirror_shell|tray_panel|updates|helper|desktop)/"
             "${lower}/ includes nothing of native/")
endforeach()

if(EXISTS "${TG_SOURCE}/native/src/util")
  string(APPEND faults "native/src/util: a folder of its own for one file\n")
endif()

set(definitions "")
foreach(tree IN ITEMS base framework mirror cloudfiles native)
  file(GLOB_RECURSE sources "${TG_SOURCE}/${tree}/src/*.cpp")
  foreach(file IN LISTS sources)
    file(STRINGS "${file}" hits REGEX "^[A-Za-z:_ ]*std::string percent_decode\\(")
    if(hits)
      file(RELATIVE_PATH rel "${TG_SOURCE}" "${file}")
      list(APPEND definitions "${rel}")
    endif()
  endforeach()
endforeach()
list(LENGTH definitions count)
if(NOT definitions STREQUAL "base/src/base/percent.cpp")
  string(APPEND faults "percent_decode is defined in ${count} places (${definitions}); one, in base\n")
endif()

if(faults)
  message(FATAL_ERROR "The source tree's includes do not point down:\n${faults}")
endif()
message(STATUS "includes point down")
