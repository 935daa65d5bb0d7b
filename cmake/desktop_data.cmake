# The app's icons, its desktop entry and its AppStream metadata: built into the build tree's
# icon theme, installed under share/, and checked by the DesktopData.* tests.
#
# Run as a script (cmake -DQV_CHECK=<check> ... -P desktop_data.cmake), this file is the
# tests' checker; see the end of the file.

if(NOT CMAKE_SCRIPT_MODE_FILE)

set(QV_APP_ID com.quorvane.studio)
set(QV_ICON_SVG ${CMAKE_SOURCE_DIR}/data/icons/${QV_APP_ID}.svg)
set(QV_ICON_SIZES 16 24 32 48 64 128 256 512)
set(QV_ICON_THEME ${QV_BIN_DIR}/icons/hicolor)
set(QV_DESKTOP_ENTRY ${CMAKE_SOURCE_DIR}/data/${QV_APP_ID}.desktop)
set(QV_METAINFO ${CMAKE_SOURCE_DIR}/data/${QV_APP_ID}.metainfo.xml)

find_program(QV_RSVG_CONVERT rsvg-convert REQUIRED)

# The PNGs are drawn from the one SVG at each size the desktop asks for.
set(QV_ICON_FILES)
foreach(size IN LISTS QV_ICON_SIZES)
  set(dir ${QV_ICON_THEME}/${size}x${size}/apps)
  add_custom_command(
    OUTPUT ${dir}/${QV_APP_ID}.png
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND ${QV_RSVG_CONVERT} --width ${size} --height ${size} --output ${dir}/${QV_APP_ID}.png
            ${QV_ICON_SVG}
    DEPENDS ${QV_ICON_SVG}
    COMMENT "Rendering the ${size}x${size} icon"
    VERBATIM)
  list(APPEND QV_ICON_FILES ${dir}/${QV_APP_ID}.png)
  install(FILES ${dir}/${QV_APP_ID}.png DESTINATION share/icons/hicolor/${size}x${size}/apps)
endforeach()
add_custom_command(
  OUTPUT ${QV_ICON_THEME}/scalable/apps/${QV_APP_ID}.svg
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_ICON_THEME}/scalable/apps
  COMMAND ${CMAKE_COMMAND} -E copy ${QV_ICON_SVG} ${QV_ICON_THEME}/scalable/apps/${QV_APP_ID}.svg
  DEPENDS ${QV_ICON_SVG}
  VERBATIM)
list(APPEND QV_ICON_FILES ${QV_ICON_THEME}/scalable/apps/${QV_APP_ID}.svg)
install(FILES ${QV_ICON_SVG} DESTINATION share/icons/hicolor/scalable/apps)

add_custom_target(qv_icons ALL DEPENDS ${QV_ICON_FILES})
# The window finds its icons beside the executable, in the build tree as in a release folder.
add_dependencies(qv-studio qv_icons)
add_dependencies(qv_studio_host qv_icons)

install(FILES ${QV_DESKTOP_ENTRY} DESTINATION share/applications)
install(FILES ${QV_METAINFO} DESTINATION share/metainfo)

find_program(QV_DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
find_program(QV_APPSTREAMCLI appstreamcli REQUIRED)
find_program(QV_FILE file REQUIRED)

set(QV_CHECKER ${CMAKE_COMMAND} -DQV_APP_ID=${QV_APP_ID})
add_test(NAME DesktopData.EntryValidates
         COMMAND ${QV_CHECKER} -DQV_CHECK=entry -DQV_TOOL=${QV_DESKTOP_FILE_VALIDATE}
                 -DQV_DESKTOP_ENTRY=${QV_DESKTOP_ENTRY} -P ${CMAKE_CURRENT_LIST_FILE})
add_test(NAME DesktopData.MetainfoValidates
         COMMAND ${QV_CHECKER} -DQV_CHECK=metainfo -DQV_TOOL=${QV_APPSTREAMCLI}
                 -DQV_METAINFO=${QV_METAINFO} -DQV_VERSION=${PROJECT_VERSION}
                 -P ${CMAKE_CURRENT_LIST_FILE})
add_test(NAME DesktopData.IconsRendered
         COMMAND ${QV_CHECKER} -DQV_CHECK=icons -DQV_TOOL=${QV_FILE} -DQV_ICON_THEME=${QV_ICON_THEME}
                 "-DQV_ICON_SIZES=${QV_ICON_SIZES}" -DQV_ICON_SVG=${QV_ICON_SVG}
                 -P ${CMAKE_CURRENT_LIST_FILE})
add_test(NAME DesktopData.MimeTypesAreTheMediaFiltersVideoTypes
         COMMAND ${QV_CHECKER} -DQV_CHECK=mime
                 -DQV_MEDIA_TYPES=${CMAKE_SOURCE_DIR}/src/media/media_types.h
                 -DQV_DESKTOP_ENTRY=${QV_DESKTOP_ENTRY} -DQV_METAINFO=${QV_METAINFO}
                 -P ${CMAKE_CURRENT_LIST_FILE})
set_tests_properties(DesktopData.EntryValidates DesktopData.MetainfoValidates
                     DesktopData.IconsRendered DesktopData.MimeTypesAreTheMediaFiltersVideoTypes
                     PROPERTIES TIMEOUT 60)

return()
endif()

# ---- The checker ----
cmake_minimum_required(VERSION 3.25)

# The tool's output with its exit status; a failure names what the tool said.
function(qv_run_tool out_var)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE output
                  ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    string(JOIN " " command ${ARGN})
    message(FATAL_ERROR "${command} failed (${status}):\n${output}")
  endif()
  set(${out_var} "${output}" PARENT_SCOPE)
endfunction()

if(QV_CHECK STREQUAL "entry")
  # Warnings and hints count as failures: desktops act on what the validator warns of.
  qv_run_tool(output ${QV_TOOL} ${QV_DESKTOP_ENTRY})
  string(STRIP "${output}" output)
  if(NOT output STREQUAL "")
    message(FATAL_ERROR "desktop-file-validate complained:\n${output}")
  endif()

elseif(QV_CHECK STREQUAL "metainfo")
  # Errors and warnings fail the validator itself. Its lesser remarks (a missing release or
  # content rating are only that) count too, but for the <developer> tag: AppStream 1.0
  # reads it and older validators don't know it, while <developer_name> serves those.
  set(allowed "unknown-tag developer" "developer-name-tag-deprecated")
  qv_run_tool(output ${QV_TOOL} validate --no-net --pedantic ${QV_METAINFO})
  string(REGEX MATCHALL "(^|\n)[EWIP]: [^\n]*" issues "${output}")
  foreach(issue IN LISTS issues)
    string(REGEX REPLACE "^\n?[EWIP]: [^:]*:[^:]*: " "" tag "${issue}")
    if(NOT tag IN_LIST allowed)
      message(FATAL_ERROR "appstreamcli remarks:\n${output}")
    endif()
  endforeach()
  # The release being built is described.
  file(READ ${QV_METAINFO} metainfo)
  string(REPLACE "." "\\." version "${QV_VERSION}")
  if(NOT metainfo MATCHES "<release version=\"${version}\" date=\"[0-9-]+\"")
    message(FATAL_ERROR "${QV_METAINFO} has no <release> entry for version ${QV_VERSION}")
  endif()

elseif(QV_CHECK STREQUAL "icons")
  foreach(size IN LISTS QV_ICON_SIZES)
    set(png ${QV_ICON_THEME}/${size}x${size}/apps/${QV_APP_ID}.png)
    if(NOT EXISTS ${png})
      message(FATAL_ERROR "missing icon: ${png}")
    endif()
    qv_run_tool(kind ${QV_TOOL} --brief ${png})
    if(NOT kind MATCHES "^PNG image data, ${size} x ${size},")
      message(FATAL_ERROR "${png} is not a ${size}x${size} PNG: ${kind}")
    endif()
  endforeach()
  set(svg ${QV_ICON_THEME}/scalable/apps/${QV_APP_ID}.svg)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${svg} ${QV_ICON_SVG}
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${svg} is missing or not the icon's source")
  endif()

elseif(QV_CHECK STREQUAL "mime")
  # The desktop entry and the metadata offer the app for exactly the video types of the
  # open dialog's "Media" filter: a video editor is no default for music or pictures.
  file(READ ${QV_MEDIA_TYPES} source)
  string(REGEX MATCHALL "\"video/[^\"]+\"" filter "${source}")
  string(REPLACE "\"" "" filter "${filter}")
  list(REMOVE_DUPLICATES filter)
  list(SORT filter)
  if(filter STREQUAL "")
    message(FATAL_ERROR "no video types found in ${QV_MEDIA_TYPES}")
  endif()

  function(expect_filter_types what types)
    list(SORT types)
    if(NOT types STREQUAL filter)
      message(FATAL_ERROR "${what} \"${types}\", the filter's video types are \"${filter}\"")
    endif()
  endfunction()

  file(READ ${QV_DESKTOP_ENTRY} desktop)
  string(REGEX MATCH "\nMimeType=([^\n]*)" line "${desktop}")
  string(REGEX REPLACE ";$" "" entry "${CMAKE_MATCH_1}")
  expect_filter_types("the desktop entry's MimeType is" "${entry}")

  file(READ ${QV_METAINFO} metainfo)
  string(REGEX MATCHALL "<mediatype>[^<]*</mediatype>" provided "${metainfo}")
  string(REGEX REPLACE "</?mediatype>" "" provided "${provided}")
  expect_filter_types("the metadata provides the media types" "${provided}")

else()
  message(FATAL_ERROR "unknown check \"${QV_CHECK}\"")
endif()
