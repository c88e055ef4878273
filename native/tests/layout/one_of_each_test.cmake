# Small helpers the native tree shares are written once:
#   cmake -DTG_SOURCE=<source folder> -P one_of_each_test.cmake
# - one owned-descriptor class, base's UniqueFd (the mirror's and the filter's layers keep their
#   own seams and are not looked at here);
# - one errno text, base's sys_error_text;
# - one set of hand-over limits for both single-instance modes;
# - no function defined with external linkage in a source file that declares it there itself.
cmake_minimum_required(VERSION 3.25)

set(faults "")
file(GLOB_RECURSE sources "${TG_SOURCE}/native/src/*.cpp" "${TG_SOURCE}/native/src/*.h"
     "${TG_SOURCE}/framework/src/*.cpp" "${TG_SOURCE}/framework/src/*.h"
     "${TG_SOURCE}/base/src/*.cpp" "${TG_SOURCE}/base/src/*.h")
foreach(file IN LISTS sources)
  file(RELATIVE_PATH rel "${TG_SOURCE}" "${file}")
  file(STRINGS "${file}" wrappers REGEX "^ *(class|struct) [A-Za-z]*Fd [{]")
  if(wrappers AND NOT rel STREQUAL "base/src/base/unique_fd.h")
    string(APPEND faults "${rel}: a descriptor wrapper of its own (${wrappers}); use base/unique_fd.h\n")
  endif()
  file(STRINGS "${file}" texts REGEX "std::string errno_text\\(")
  if(texts)
    string(APPEND faults "${rel}: an errno text of its own; use base/sys_error.h\n")
  endif()
  if(rel MATCHES "^native/src/app/" AND NOT rel STREQUAL "native/src/app/hand_over.h")
    file(STRINGS "${file}" limits REGEX "constexpr.*(4096|1u << 20|25000)|at most 4096")
    if(limits)
      string(APPEND faults "${rel}: a hand-over limit of its own (${limits}); use app/hand_over.h\n")
    endif()
  endif()
  # A file-scope declaration such as "void f(const X& x);" in a .cpp file is a function that
  # other files could reach with no header saying so.
  if(rel MATCHES "\\.cpp$")
    file(STRINGS "${file}" declared REGEX "^[A-Za-z_:<>]+ [a-z_]+\\([^()]*\\);$")
    if(declared)
      string(APPEND faults "${rel}: declared in the source file, not in a header: ${declared}\n")
    endif()
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "Shared helpers written more than once:\n${faults}")
endif()
message(STATUS "one of each")
