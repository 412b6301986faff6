# zantrobel_include_root(<var> <name> <folders>...): a folder of the build tree that shows only
# the named source folders, each a link at its own relative path ("internal", "connector/core"),
# and sets <var> to it. A library that includes from it can reach nothing else of the tree, so
# an include the layering forbids fails to compile instead of passing review.
function(zantrobel_include_root var name)
  set(root "${CMAKE_BINARY_DIR}/include/${name}")
  # Links left from an earlier configuration would still show what the root no longer names.
  file(GLOB_RECURSE stale LIST_DIRECTORIES true FOLLOW_SYMLINKS false "${root}/*")
  foreach(entry IN LISTS stale)
    if(IS_SYMLINK "${entry}")
      file(REMOVE "${entry}")
    endif()
  endforeach()
  foreach(folder IN LISTS ARGN)
    if(NOT IS_DIRECTORY "${PROJECT_SOURCE_DIR}/${folder}")
      message(FATAL_ERROR "include root ${name}: no folder ${folder}")
    endif()
    get_filename_component(parent "${root}/${folder}" DIRECTORY)
    file(MAKE_DIRECTORY "${parent}")
    file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  endforeach()
  set(${var} "${root}" PARENT_SCOPE)
endfunction()
