# Coverage-guided fuzz targets (libFuzzer under AddressSanitizer and UndefinedBehaviorSanitizer),
# built only in the `fuzz` preset with clang. Each target is a thin LLVMFuzzerTestOneInput over a
# module's real reader; its seed corpus sits beside it in <module>/fuzz/corpus/<name>/ and an
# optional dictionary in <module>/fuzz/<name>.dict.
#
# Every target also becomes a ctest that runs it once over its corpus (no fuzzing): the corpus
# is the regression suite of every crash found so far.

add_custom_target(tg_fuzz_all)

function(tg_fuzz_target name)
  cmake_parse_arguments(ARG "" "DIR" "LIBS" ${ARGN})
  # DIR: the module's folder under the current one, when the module is not the current folder.
  if(ARG_DIR)
    set(_dir "${CMAKE_CURRENT_SOURCE_DIR}/${ARG_DIR}/fuzz")
  else()
    set(_dir "${CMAKE_CURRENT_SOURCE_DIR}/fuzz")
  endif()
  set(_target "${name}_fuzz")
  add_executable(${_target} "${_dir}/${name}_fuzz.cpp")
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS})
  target_link_options(${_target} PRIVATE -fsanitize=fuzzer)
  add_dependencies(tg_fuzz_all ${_target})
  set(_corpus "${_dir}/corpus/${name}")
  # The list fuzz.sh reads: name, binary, corpus, dictionary.
  set(_dict "")
  if(EXISTS "${_dir}/${name}.dict")
    set(_dict "${_dir}/${name}.dict")
  endif()
  set_property(GLOBAL APPEND PROPERTY TG_FUZZ_TARGETS "${name}|$<TARGET_FILE:${_target}>|${_corpus}|${_dict}")
  add_test(NAME fuzz_replay_${name} COMMAND ${_target} -runs=0 "${_corpus}")
  set_tests_properties(fuzz_replay_${name} PROPERTIES TIMEOUT 120
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endfunction()

# Written at the end of configuration: fuzz.sh finds every target's binary, corpus and dictionary.
function(tg_fuzz_write_list)
  get_property(_items GLOBAL PROPERTY TG_FUZZ_TARGETS)
  string(REPLACE ";" "\n" _text "${_items}")
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.txt" CONTENT "${_text}\n")
endfunction()
