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
  add_library(tg::v8 ALIAS tg_v8)
else()
  message(STATUS "V8 not unpacked at ${TG_LIBNODE_DIR}: run tools/setup.sh")
endif()

# Boost 1.81 (the versioned Debian package; the unversioned one is 1.74).
find_package(Boost 1.81 EXACT CONFIG QUIET)
