# zantrobel_embed(<target> <function> BASE <dir> FILES <files...>)
# Turns files into byte arrays at build time: adds to <target> a generated source that defines
# `std::span<const base::EmbeddedFile> <function>()`, one entry per file, with the path relative
# to BASE. The source is regenerated whenever one of the files changes.
set(ZANTROBEL_EMBED_GEN "${CMAKE_CURRENT_LIST_DIR}/embed_gen.cmake")

function(zantrobel_embed target function)
  cmake_parse_arguments(E "" "BASE" "FILES" ${ARGN})
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded_${function}.cpp")
  set(abs_files)
  foreach(f IN LISTS E_FILES)
    get_filename_component(a "${f}" ABSOLUTE BASE_DIR "${E_BASE}")
    list(APPEND abs_files "${a}")
  endforeach()
  string(REPLACE ";" "|" joined "${abs_files}")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DOUT=${out}" "-DFUNCTION=${function}" "-DBASE=${E_BASE}"
            "-DFILES=${joined}" -P "${ZANTROBEL_EMBED_GEN}"
    DEPENDS ${abs_files} "${ZANTROBEL_EMBED_GEN}"
    COMMENT "Embedding files for ${function}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
