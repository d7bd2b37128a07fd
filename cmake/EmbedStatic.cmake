# Builds file trees into the program: for each tree a generated source file defines a table of
# (relative path, bytes, ETag, modification time) that the program reads at run time. The bytes
# are pulled in by the assembler (.incbin), so large files cost nothing at configure time. A table
# is regenerated when a file of its tree is added, removed or changed.
#
# Sets ORLANE_EMBEDDED_SOURCES to the generated sources:
#   static/        -> orlane::http::EmbeddedStaticFiles()
#   src/web/tmpl/  -> orlane::http::EmbeddedWebTemplates()
#   src/mailer/tmpl/ -> orlane::http::EmbeddedMailTemplates()
#   docs/openapi.yaml -> orlane::http::EmbeddedApiDescription() (copied into a tree of its own)

include("${CMAKE_CURRENT_LIST_DIR}/EmbedStaticLibraries.cmake")

set(ORLANE_EMBEDDED_SOURCES "")

function(orlane_embed_tree function_name directory)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false "${directory}/*")
  set(output "${CMAKE_BINARY_DIR}/generated/${function_name}.cpp")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DTREE=${directory}" "-DOUTPUT=${output}"
            "-DFUNCTION=${function_name}" -P "${CMAKE_SOURCE_DIR}/cmake/EmbedTreeGenerate.cmake"
    DEPENDS ${files} "${CMAKE_SOURCE_DIR}/cmake/EmbedTreeGenerate.cmake"
    COMMENT "Embedding ${directory}"
    VERBATIM)
  set(ORLANE_EMBEDDED_SOURCES ${ORLANE_EMBEDDED_SOURCES} "${output}" PARENT_SCOPE)
endfunction()

orlane_embed_tree(EmbeddedStaticFiles "${CMAKE_SOURCE_DIR}/static")
orlane_embed_tree(EmbeddedWebTemplates "${CMAKE_SOURCE_DIR}/src/web/tmpl")
orlane_embed_tree(EmbeddedMailTemplates "${CMAKE_SOURCE_DIR}/src/mailer/tmpl")
# The API description lives with the other documents; the copy (made again whenever it changes)
# gives it a tree without them.
configure_file("${CMAKE_SOURCE_DIR}/docs/openapi.yaml" "${CMAKE_BINARY_DIR}/generated/api-description/openapi.yaml"
               COPYONLY)
orlane_embed_tree(EmbeddedApiDescription "${CMAKE_BINARY_DIR}/generated/api-description")
