# The page's typed API (qv.d.ts) and the render manifest's JSON Schema, loose and strict,
# generated from the command table at build time. The copies in api/ are the ones page developers read: the
# build fails while one of them differs from what the shell generates now.

set(QV_PAGE_API_FILES qv.d.ts render-manifest.schema.json render-manifest.strict.schema.json)

# Script mode, run by the check below: compares each committed copy with the generated one.
if(CMAKE_SCRIPT_MODE_FILE)
  foreach(name IN LISTS QV_PAGE_API_FILES)
    file(READ "${GENERATED}/${name}" generated)
    set(committed "")
    set(problem "is missing")
    if(EXISTS "${COMMITTED}/${name}")
      file(READ "${COMMITTED}/${name}" committed)
      set(problem "is out of date")
    endif()
    if(NOT committed STREQUAL generated)
      message(FATAL_ERROR
        "api/${name} ${problem}: the command table now generates a different one "
        "(${GENERATED}/${name}).\n"
        "Refresh the committed copies with:\n"
        "  cmake --build ${BINARY_DIR} --target page_api_refresh\n")
    endif()
  endforeach()
  return()
endif()

set(QV_PAGE_API_DIR ${CMAKE_BINARY_DIR}/api)
set(QV_PAGE_API_GENERATED ${QV_PAGE_API_FILES})
list(TRANSFORM QV_PAGE_API_GENERATED PREPEND ${QV_PAGE_API_DIR}/)
set(QV_PAGE_API_COMMITTED ${QV_PAGE_API_FILES})
list(TRANSFORM QV_PAGE_API_COMMITTED PREPEND ${CMAKE_SOURCE_DIR}/api/)

add_executable(page_api tools/page_api.cc)
target_compile_options(page_api PRIVATE ${QV_WARNINGS})
target_link_libraries(page_api PRIVATE qv_app)

add_custom_command(
  OUTPUT ${QV_PAGE_API_GENERATED}
  COMMAND page_api ${QV_PAGE_API_DIR}
  DEPENDS page_api
  COMMENT "Generating the page API and the render manifest's JSON Schema")

# Runs at every build (it only reads a few small files), so a committed copy edited or
# removed by hand is caught too.
add_custom_target(page_api_check ALL
  COMMAND ${CMAKE_COMMAND} -DGENERATED=${QV_PAGE_API_DIR}
          -DCOMMITTED=${CMAKE_SOURCE_DIR}/api -DBINARY_DIR=${CMAKE_BINARY_DIR}
          -P ${CMAKE_CURRENT_LIST_FILE}
  DEPENDS ${QV_PAGE_API_GENERATED}
  COMMENT "Checking that api/ holds the current page API")

# Copies the generated files over the committed ones.
add_custom_target(page_api_refresh
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_SOURCE_DIR}/api
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_PAGE_API_GENERATED} ${CMAKE_SOURCE_DIR}/api
  DEPENDS ${QV_PAGE_API_GENERATED}
  COMMENT "Refreshing api/ from the generated page API")

install(FILES ${QV_PAGE_API_GENERATED} DESTINATION share/qv-studio/api)

# The checks with the real tools: tsc and ajv, pinned in tests/page_api/package-lock.json
# and installed there by scripts/setup.sh.
set(QV_PAGE_API_TESTS ${CMAKE_SOURCE_DIR}/tests/page_api)
qv_executable(manifest_verdict SOURCES tests/page_api/manifest_verdict.cc)
find_program(QV_NODE node REQUIRED)
# The pages import the committed api/qv.d.ts, as a page developer would; the build has
# already checked that it is the current one.
add_test(NAME PageApi.SamplePage
         COMMAND ${QV_NODE} ${QV_PAGE_API_TESTS}/check_sample_page.mjs ${CMAKE_SOURCE_DIR}/api/qv.d.ts)
add_test(NAME PageApi.WrongUseFailsToCompile
         COMMAND ${QV_NODE} ${QV_PAGE_API_TESTS}/check_bad_page.mjs)
add_test(NAME PageApi.ManifestSchemaAgreesWithDecoder
         COMMAND ${QV_NODE} ${QV_PAGE_API_TESTS}/check_manifest_schema.mjs
                 $<TARGET_FILE:manifest_verdict> ${QV_PAGE_API_DIR}/render-manifest.schema.json
                 ${QV_PAGE_API_DIR}/render-manifest.strict.schema.json
                 ${CMAKE_SOURCE_DIR}/showcase/showcase.json)
add_test(NAME PageApi.RepliesMatchTypes
         COMMAND ${QV_NODE} ${QV_PAGE_API_TESTS}/check_replies.mjs $<TARGET_FILE:qv>
                 ${QV_BIN_DIR}/ffmpeg ${CMAKE_SOURCE_DIR}/api/qv.d.ts)
set_tests_properties(PageApi.SamplePage PageApi.WrongUseFailsToCompile
                     PageApi.ManifestSchemaAgreesWithDecoder PageApi.RepliesMatchTypes
                     PROPERTIES TIMEOUT 300)

# A field doc that names no field, or gives names to a field that takes none, fails the
# build: this target holds such rows and is built only by the test, which expects each
# row's check to stop it.
add_library(field_doc_misuse OBJECT EXCLUDE_FROM_ALL tests/bridge/field_doc_misuse.cc)
target_link_libraries(field_doc_misuse PRIVATE qv_app)
add_test(NAME PageApi.FieldDocMisuseFailsToBuild
         COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR} --target field_doc_misuse)
set_tests_properties(PageApi.FieldDocMisuseFailsToBuild PROPERTIES
  PASS_REGULAR_EXPRESSION
  "field_doc_names_no_field_of_its_record[^\n]*\n(.*\n)?[^\n]*field_doc_gives_names_to_a_field_that_is_no_string"
  TIMEOUT 300)
