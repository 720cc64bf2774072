# Checks Messaging's rooms against their table (Messaging/CMakeLists.txt),
# after each link of the library:
# - a room's sources include only the public headers of rooms it may use;
# - a room's objects take no symbol defined in a room it may not use (a
#   declaration written by hand beside the headers is caught here).
# Run by the build with:
#   -DROOMS=<room|...> -DUSES_<room>=<room|...> -DOBJECTS_<room>=<o|...>
#   -DSOURCES_<room>=<cpp|h|...> -DHEADER_ROOMS=<header=room|...> -DNM=<nm>
cmake_minimum_required(VERSION 3.25)

string(REPLACE "|" ";" ROOMS "${ROOMS}")
set(violations "")

string(REPLACE "|" ";" headerRooms "${HEADER_ROOMS}")
foreach(entry IN LISTS headerRooms)
  string(REPLACE "=" ";" pair "${entry}")
  list(GET pair 0 header)
  list(GET pair 1 room)
  set(roomOf_${header} ${room})
endforeach()

foreach(room IN LISTS ROOMS)
  string(REPLACE "|" ";" uses "${USES_${room}}")
  set(allowed_${room} ${room} ${uses})
endforeach()

# Public headers.
foreach(room IN LISTS ROOMS)
  string(REPLACE "|" ";" sources "${SOURCES_${room}}")
  foreach(source IN LISTS sources)
    file(STRINGS ${source} includes REGEX "^#include <TarnMessaging/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include <TarnMessaging/([A-Za-z]+\\.h)>.*" "\\1" header "${line}")
      set(owner "${roomOf_${header}}")
      if(owner STREQUAL "")
        list(APPEND violations "${source}: <TarnMessaging/${header}> belongs to no room")
      elseif(NOT owner STREQUAL "any" AND NOT owner IN_LIST allowed_${room})
        list(APPEND violations "${source} (${room}) includes <TarnMessaging/${header}> of ${owner}")
      endif()
    endforeach()
  endforeach()
endforeach()

# Symbols: what each room defines (text, data, read-only data, bss; not weak
# or inline definitions, which every user carries), then what each takes.
foreach(room IN LISTS ROOMS)
  string(REPLACE "|" ";" objects "${OBJECTS_${room}}")
  set(undefined_${room} "")
  foreach(object IN LISTS objects)
    execute_process(COMMAND ${NM} -g ${object} OUTPUT_VARIABLE symbols RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "${NM} failed on ${object}")
    endif()
    string(REPLACE "\n" ";" symbols "${symbols}")
    foreach(line IN LISTS symbols)
      if(line MATCHES "^[0-9a-f]+ [TDRB] (.+)$")
        set(definedIn_${CMAKE_MATCH_1} ${room})
      elseif(line MATCHES "^ +U (.+)$")
        list(APPEND undefined_${room} "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
endforeach()
foreach(room IN LISTS ROOMS)
  list(REMOVE_DUPLICATES undefined_${room})
  foreach(symbol IN LISTS undefined_${room})
    set(owner "${definedIn_${symbol}}")
    if(NOT owner STREQUAL "" AND NOT owner IN_LIST allowed_${room})
      list(APPEND violations "${room} takes ${symbol} from ${owner}")
    endif()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "Messaging's rooms break their rules:\n  ${text}")
endif()
