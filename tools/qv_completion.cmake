# Writes qv's bash completion from qv itself. Run as
#   cmake -DQV=<qv> -DTEMPLATE=<qv.bash.in> -DMEDIA_TYPES=<media_types.h>
#         -DDATA_HOME=<folder> -DOUTPUT=<file> -P qv_completion.cmake
# `qv commands` starts the application, which keeps its data directory under DATA_HOME:
# a build never touches the user's own.

function(run_qv out)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env XDG_DATA_HOME=${DATA_HOME} ${QV} ${ARGN}
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "qv ${ARGN} failed (${status}): ${error}")
  endif()
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

file(MAKE_DIRECTORY ${DATA_HOME})

# The command names: "<name>  sync|async", one a line.
run_qv(lines commands)
set(commands "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([a-z0-9_]+) +(sync|async)$")
    list(APPEND commands ${CMAKE_MATCH_1})
  elseif(NOT line STREQUAL "")
    message(FATAL_ERROR "qv commands printed a line that names no command: ${line}")
  endif()
endforeach()

# The verbs: the first word of each line of the help's "Verbs:" paragraph.
run_qv(lines --help)
set(verbs "")
set(in_verbs FALSE)
foreach(line IN LISTS lines)
  if(line STREQUAL "Verbs:")
    set(in_verbs TRUE)
  elseif(line STREQUAL "")
    set(in_verbs FALSE)
  elseif(in_verbs AND line MATCHES "^  ([a-z]+)")
    list(APPEND verbs ${CMAKE_MATCH_1})
  endif()
endforeach()

# Each verb's options from its own help: "  -h, --help", "      --height N".
set(verb_options "")
foreach(verb IN LISTS verbs)
  run_qv(lines ${verb} --help)
  set(options "")
  set(valued "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^  (-[a-zA-Z]), (--[a-z-]+)")
      list(APPEND options ${CMAKE_MATCH_2} ${CMAKE_MATCH_1})
    elseif(line MATCHES "^      (--[a-z-]+)( [A-Z]+)?  ")
      list(APPEND options ${CMAKE_MATCH_1})
      if(CMAKE_MATCH_2)
        list(APPEND valued ${CMAKE_MATCH_1})
      endif()
    endif()
  endforeach()
  list(JOIN options " " options)
  list(JOIN valued " " valued)
  string(APPEND verb_options "        ${verb}) options='${options}' valued='${valued}' ;;\n")
endforeach()

# The media types the app opens: {"mp4", "video/mp4"} in its table.
file(READ ${MEDIA_TYPES} header)
string(REGEX MATCHALL "{\"[a-z0-9]+\", \"(video|audio|image)/" pairs "${header}")
set(extensions "")
foreach(pair IN LISTS pairs)
  string(REGEX REPLACE "^{\"([a-z0-9]+)\".*" "\\1" extension "${pair}")
  list(APPEND extensions ${extension})
endforeach()

foreach(list IN ITEMS commands verbs extensions)
  if(NOT ${list})
    message(FATAL_ERROR "found no ${list} for qv's bash completion")
  endif()
endforeach()
list(JOIN commands " " QV_CALL_COMMANDS)
list(JOIN verbs " " QV_VERBS)
list(JOIN extensions "|" QV_MEDIA_EXTENSIONS)
string(REGEX REPLACE "\n$" "" QV_VERB_OPTIONS "${verb_options}")
configure_file(${TEMPLATE} ${OUTPUT} @ONLY)
