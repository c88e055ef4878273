# Third-party dependencies, found once for every subsystem.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)

if(TG_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(TG_BUILD_BENCHMARKS)
  find_package(benchmark REQUIRED)
endif()

# V8 10.2 from Debian's libnode108, unpacked by tools/setup.sh. Never the headers in
# /usr/include/node: those belong to the machine's Node.js 20 (V8 11.3) and link
# silently into undefined behaviour.
set(TG_LIBNODE_DIR "${CMAKE_SOURCE_DIR}/build/deps/libnode" CACHE PATH "Unpacked libnode108 + libnode-dev")
set(_tg_v8_lib "${TG_LIBNODE_DIR}/usr/lib/x86_64-linux-gnu/libnode.so.108")
if(EXISTS "${_tg_v8_lib}")
  add_library(tg_v8 INTERFACE)
  target_include_directories(tg_v8 SYSTEM INTERFACE "${TG_LIBNODE_DIR}/usr/include/node")
  target_link_libraries(tg_v8 INTERFACE "${_tg_v8_lib}")
  target_link_options(tg_v8 INTERFACE "LINKER:-rpath,${TG_LIBNODE_DIR}/usr/lib/x86_64-linux-gnu")
  # libnode carries no RTTI: UBSan's vptr check would reference type information V8's
  # classes do not have, so files that see V8 go without that one check.
  if(TG_SANITIZE)
    target_compile_options(tg_v8 INTERFACE -fno-sanitize=vptr)
  endif()
  add_library(tg::v8 ALIAS tg_v8)
else()
  message(STATUS "V8 not unpacked at ${TG_LIBNODE_DIR}: run tools/setup.sh")
endif()

# Boost 1.81 (the versioned Debian package; the unversioned one is 1.74).
find_package(Boost 1.81.0 EXACT CONFIG REQUIRED COMPONENTS headers)

# The URL library's domain processing (UTS #46). V8 from libnode links this same ICU.
pkg_check_modules(ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

# Bundles of the helper host's scripts are made by esbuild from the npm workspace.
set(TG_ESBUILD "${CMAKE_SOURCE_DIR}/node_modules/.bin/esbuild" CACHE FILEPATH "esbuild (npm ci)")

# tg_bundle(<out.js> <entry.ts> <iife|esm>): bundles an entry of src/helper at build time.
function(tg_bundle out entry format)
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/src/helper/*.ts" "${CMAKE_SOURCE_DIR}/src/lib/*.ts"
       "${CMAKE_SOURCE_DIR}/shared/src/*.ts")
  list(FILTER _sources EXCLUDE REGEX "\\.(test|bench)\\.ts$")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${TG_ESBUILD}" "${entry}" --bundle --format=${format} --target=es2022
            --platform=neutral --charset=utf8 --log-level=warning "--outfile=${out}"
    DEPENDS "${entry}" ${_sources}
    WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}"
    COMMENT "Bundling ${entry}"
    VERBATIM)
endfunction()

# tg_embed_text(<out.cpp> <in> <namespace> <symbol>): a source that returns the file's bytes.
function(tg_embed_text out in namespace symbol)
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DIN=${in}" "-DOUT=${out}" "-DSYMBOL=${symbol}"
            "-DNAMESPACE=${namespace}" -P "${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake"
    DEPENDS "${in}" "${CMAKE_SOURCE_DIR}/cmake/EmbedText.cmake"
    VERBATIM)
endfunction()
