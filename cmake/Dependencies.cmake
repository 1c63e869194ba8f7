# Every dependency comes from Debian packages; nothing is downloaded at build time.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

# Asio is header-only; keep it inside a few platform files.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(tessary_asio INTERFACE)
target_include_directories(tessary_asio SYSTEM INTERFACE ${ASIO_INCLUDE_DIR})
# Asio picks aligned_alloc or operator new by whether a libstdc++ header came first, which
# differs between files and mismatches allocation and release; one choice for all.
target_compile_definitions(tessary_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
target_link_libraries(tessary_asio INTERFACE Threads::Threads)

find_package(GTest QUIET)
find_package(benchmark QUIET)
