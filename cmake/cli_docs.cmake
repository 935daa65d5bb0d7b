# qv's and qv-studio's man pages, made by help2man from their --help and --version, and
# qv's bash completion, made from qv itself. Both are part of the build and made again
# whenever the executables change. Neither executable touches a display or the user's data
# directory for this: --help and --version are answered before anything starts.

find_program(QV_HELP2MAN help2man REQUIRED)

set(QV_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(QV_MAN_PAGES "")

# <target>.1 from the executable's help. Written to a temporary name first, so that a
# failed run leaves no page that looks current.
function(qv_man_page target name)
  set(page ${QV_MAN_DIR}/${target}.1)
  set(include ${CMAKE_SOURCE_DIR}/tools/man/${target}.h2m)
  add_custom_command(
    OUTPUT ${page} ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_MAN_DIR}
    COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY
            ${QV_HELP2MAN} --no-info --section=1 --name=${name} --include=${include}
            --output=${page}.part $<TARGET_FILE:${target}>
    COMMAND ${CMAKE_COMMAND} -E rename ${page}.part ${page}
    # Installed compressed, as man pages are on Debian; -n keeps the build's time out.
    COMMAND gzip -9 -n -k -f ${page}
    DEPENDS ${target} ${include}
    COMMENT "Writing the man page ${target}.1"
    VERBATIM)
  set(QV_MAN_PAGES ${QV_MAN_PAGES} ${page}.gz PARENT_SCOPE)
endfunction()

qv_man_page(qv "run the commands of the Quorvane Studio desktop shell from the command line")
qv_man_page(qv-studio "the Quorvane Studio video editor")

set(QV_COMPLETION ${CMAKE_BINARY_DIR}/completion/qv)
add_custom_command(
  OUTPUT ${QV_COMPLETION}
  COMMAND ${CMAKE_COMMAND} -DQV=$<TARGET_FILE:qv>
          -DTEMPLATE=${CMAKE_SOURCE_DIR}/data/completion/qv.bash.in
          -DMEDIA_TYPES=${CMAKE_SOURCE_DIR}/src/media/media_types.h
          -DDATA_HOME=${CMAKE_BINARY_DIR}/completion/data -DOUTPUT=${QV_COMPLETION}
          -P ${CMAKE_SOURCE_DIR}/tools/qv_completion.cmake
  DEPENDS qv data/completion/qv.bash.in src/media/media_types.h tools/qv_completion.cmake
  COMMENT "Writing qv's bash completion"
  VERBATIM)

add_custom_target(cli_docs ALL DEPENDS ${QV_MAN_PAGES} ${QV_COMPLETION})

install(FILES ${QV_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${QV_COMPLETION} DESTINATION share/bash-completion/completions)

add_test(NAME CliDocs.ManPage.qv
         COMMAND ${CMAKE_SOURCE_DIR}/tests/cli/check_man_page.sh ${QV_MAN_DIR}/qv.1
                 "qv - run the commands of the Quorvane Studio desktop shell from the command line"
                 "SYNOPSIS" "OPTIONS" "EXAMPLES" "ENVIRONMENT" "FILES" "SEE ALSO" "Exit status:"
                 "qv VERB [OPTION...]" "commands" "call COMMAND [JSON]" "probe FILE"
                 "proxy [--height N] FILE" "split FILE" "export [--dry-run] MANIFEST"
                 "help [VERB]" "--dry-run" "--height N" "--version"
                 "$XDG_DATA_HOME/com.quorvane.studio" "Quorvane Studio ${PROJECT_VERSION}")
add_test(NAME CliDocs.ManPage.qv-studio
         COMMAND ${CMAKE_SOURCE_DIR}/tests/cli/check_man_page.sh ${QV_MAN_DIR}/qv-studio.1
                 "qv-studio - the Quorvane Studio video editor" "SYNOPSIS" "OPTIONS"
                 "ENVIRONMENT" "FILES" "SEE ALSO" "Exit status:" "qv-studio [OPTION...] [FILE...]"
                 "--version" "$XDG_DATA_HOME/com.quorvane.studio"
                 "Quorvane Studio ${PROJECT_VERSION}")
add_test(NAME CliDocs.BashCompletion
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cli/completion_test.sh ${QV_COMPLETION}
                 $<TARGET_FILE:qv>)
set_tests_properties(CliDocs.ManPage.qv CliDocs.ManPage.qv-studio CliDocs.BashCompletion
                     PROPERTIES TIMEOUT 120)

# qv_tests runs qv-studio --help and --version, which need no display.
add_dependencies(qv_tests qv-studio)
