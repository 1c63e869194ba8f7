cmake_policy(SET CMP0057 NEW)
# Fails when a logic file (or a platform interface) includes anything but the C++ standard
# library, the portable libraries we chose, or our own headers outside platform/linux.
# Only main.cpp, which wires the Linux layer in, may include platform/linux headers.
set(std_headers algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv
    chrono cinttypes climits cmath compare concepts condition_variable cstddef cstdint cstdio cstdlib
    csignal cstring ctime cwchar deque exception expected filesystem format functional future initializer_list
    iomanip ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource
    mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
    semaphore set shared_mutex source_location span sstream stack stdexcept stop_token streambuf
    string string_view system_error thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector version)
set(library_headers pugixml.hpp simdjson.h utf8proc.h)

file(GLOB_RECURSE logic_files
     ${ROOT}/src/service/*.h ${ROOT}/src/service/*.cpp
     ${ROOT}/src/counters/*.h ${ROOT}/src/counters/*.cpp
     ${ROOT}/src/energy/*.h ${ROOT}/src/energy/*.cpp
     ${ROOT}/src/hardware/*.h ${ROOT}/src/hardware/*.cpp)
file(GLOB interface_files ${ROOT}/src/platform/*.h ${ROOT}/src/platform/*.cpp)

set(failures "")
foreach(file IN LISTS logic_files interface_files)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include")
  get_filename_component(name ${file} NAME)
  foreach(line IN LISTS lines)
    if(line MATCHES "<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      if(NOT header IN_LIST std_headers AND NOT header IN_LIST library_headers)
        list(APPEND failures "${file}: <${header}>")
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      if(header MATCHES "platform/(linux|fake)/" AND NOT name STREQUAL "main.cpp")
        list(APPEND failures "${file}: \"${header}\"")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "OS or platform-implementation headers in logic code:\n  ${text}")
endif()
list(LENGTH logic_files count)
message(STATUS "checked ${count} logic files")
