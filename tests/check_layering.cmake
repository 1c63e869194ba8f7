cmake_policy(SET CMP0057 NEW)
cmake_policy(SET CMP0007 NEW)  # an empty field of a row stays a field
# The architecture, checked: which folder may include which, and which folders may include
# operating-system headers. Run with -DROOT=<a tree with src/ and tools/>; fails listing
# every forbidden include.
#
# Each row: a folder, then the folders its files may include ("self" is implied). A folder
# marked os may include any system header; the others only the C++ standard library and
# the libraries named in its row after "libs" (an entry ending in "/" allows every header
# under that prefix, e.g. openssl/). An empty field stands for no other folder
# ("base::libs utf8proc.h").
set(layers
  "base::libs utf8proc.h"
  "system:base:os"
  "platform:base"
  "platform/linux:base platform system:os"
  "platform/fake:base platform"
  "protocol:base platform:libs simdjson.h utf8proc.h"
  "gate:base platform:libs openssl/"
  "service:base platform protocol"
  "counters:base platform protocol:libs boost/container/"
  "energy:base platform protocol:libs simdjson.h emmintrin.h"
  "hardware:base platform protocol"
  "exporter:base platform protocol:libs yaml-cpp/"
  "client:base platform protocol system:os"
  "capi:base protocol client:libs tessary/"
  "daemon:base platform platform/linux system protocol gate service counters energy hardware"
  "tools/tessary:base platform system protocol client:os"
  "tools/exporter:base platform system protocol client exporter:os"
  "tools/sign:base platform platform/linux system gate:os"
  "tools/sampler:base system:os"
  "tools/launchctl:base system:os")

set(std_headers algorithm any array atomic barrier bit bitset cassert cctype cerrno cfloat charconv
    chrono cinttypes climits cmath compare concepts condition_variable cstddef cstdint cstdio cstdlib
    csignal cstring ctime cwchar deque fstream exception expected filesystem format functional future initializer_list
    iomanip ios iosfwd iostream istream iterator latch limits list locale map memory memory_resource
    mutex new numbers numeric optional ostream queue random ranges ratio regex scoped_allocator
    semaphore set shared_mutex source_location span sstream stack stdexcept stop_token streambuf
    string string_view system_error thread tuple type_traits typeindex typeinfo unordered_map
    unordered_set utility valarray variant vector version)

set(folders "")
foreach(row IN LISTS layers)
  string(REPLACE ":" ";" fields "${row}")
  list(GET fields 0 folder)
  list(APPEND folders ${folder})
  set(allowed_${folder} ${folder})
  set(os_${folder} FALSE)
  set(libs_${folder} "")
  list(LENGTH fields count)
  if(count GREATER 1)
    list(GET fields 1 uses)
    string(REPLACE " " ";" uses "${uses}")
    list(APPEND allowed_${folder} ${uses})
  endif()
  if(count GREATER 2)
    list(GET fields 2 kind)
    if(kind STREQUAL "os")
      set(os_${folder} TRUE)
    elseif(kind MATCHES "^libs (.*)")
      string(REPLACE " " ";" libs_${folder} "${CMAKE_MATCH_1}")
    endif()
  endif()
endforeach()
# Longest folder first, so that platform/linux is found before platform.
list(SORT folders COMPARE STRING ORDER DESCENDING)

# Whether `header` is one of `libs`: an exact name, or under an entry that ends in "/".
function(is_library_header header libs out)
  set(found FALSE)
  foreach(entry IN LISTS libs)
    if(header STREQUAL entry)
      set(found TRUE)
    elseif(entry MATCHES "/$")
      string(LENGTH "${entry}" length)
      string(SUBSTRING "${header}" 0 ${length} start)
      if(start STREQUAL entry)
        set(found TRUE)
      endif()
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The folder of a path relative to src/ or to the root (tools/...); empty when none.
function(folder_of path out)
  set(found "")
  foreach(folder IN LISTS folders)
    if(path MATCHES "^${folder}/[^/]+$")
      set(found ${folder})
      break()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/src/*.h ${ROOT}/src/*.cpp ${ROOT}/src/*.in
     ${ROOT}/tools/*.h ${ROOT}/tools/*.cpp)
set(failures "")
set(checked 0)
foreach(file IN LISTS files)
  string(REGEX REPLACE "^src/" "" path "${file}")
  folder_of("${path}" folder)
  if(folder STREQUAL "")
    list(APPEND failures "${file}: in no folder of the table")
    continue()
  endif()
  math(EXPR checked "${checked} + 1")
  file(STRINGS ${ROOT}/${file} lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "<([^>]+)>")
      set(header ${CMAKE_MATCH_1})
      is_library_header("${header}" "${libs_${folder}}" library)
      if(NOT os_${folder} AND NOT header IN_LIST std_headers AND NOT library)
        list(APPEND failures "${file}: <${header}>")
      endif()
    elseif(line MATCHES "\"([^\"]+)\"")
      set(header ${CMAKE_MATCH_1})
      if(NOT header MATCHES "/")
        continue()  # beside the including file
      endif()
      folder_of("${header}" target)
      if(target STREQUAL "" OR NOT target IN_LIST allowed_${folder})
        list(APPEND failures "${file}: \"${header}\"")
      endif()
    endif()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes that the layering forbids:\n  ${text}")
endif()
message(STATUS "checked ${checked} files against the layering")
