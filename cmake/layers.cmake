# The layers of the tree and what each may include, enforced by the build.
#
# No target puts the source root on its include path. Each layer instead has
# an include root of its own in the build tree, build/layers/<layer>/, that
# holds symbolic links to its own directory and to the directories of the
# layers it may use, and nothing else; the sources keep their spelling
# ("platform/sockets/winsock.h"), and an include of a layer that is not
# there is not found:
#
#   fatal error: testsvc/frm_main.h: No such file or directory
#
# A layer names the layers its headers include (PUBLIC: whoever includes its
# headers may include those too) and those only its sources include
# (PRIVATE). A layer sees itself, the layers it names and, through them, the
# PUBLIC layers of those, transitively. A layer is one directory, or some
# headers of one (FILES) where a part of a layer is all that another may see.
# A directory holding another layer's directory (platform/windows holds
# platform/windows/controls) is linked entry by entry, without that one.
#
# The table of layers is in the top-level CMakeLists.txt, followed by
# svckit_make_layer_roots(). Each directory's CMakeLists.txt says which layer
# it is, before its targets:
#
#   svckit_layer(kit)
#
# and all targets created there and below (unless a subdirectory names its
# own) compile against that layer's root. svckit_check_layers(), at the end
# of the top-level CMakeLists.txt, refuses a target that puts a directory of
# the source tree on an include path or that lives where no layer is named.
# tests/layering checks that a crossing does not compile and an allowed
# include does.

define_property(DIRECTORY PROPERTY SVCKIT_LAYER INHERITED
                BRIEF_DOCS "The layer whose include root this directory's targets use"
                FULL_DOCS "Set by svckit_layer(); see cmake/layers.cmake.")

set(SVCKIT_LAYER_ROOTS ${CMAKE_BINARY_DIR}/layers)

# svckit_define_layer(NAME [DIR dir] [FILES header...] [PUBLIC layer...] [PRIVATE layer...])
# NAME is the layer's directory unless DIR gives it.
function(svckit_define_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "DIR" "FILES;PUBLIC;PRIVATE")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "svckit_define_layer(${name}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  get_property(known GLOBAL PROPERTY SVCKIT_LAYERS)
  if(name IN_LIST known)
    message(FATAL_ERROR "svckit_define_layer(${name}): defined twice")
  endif()
  foreach(used IN LISTS arg_PUBLIC arg_PRIVATE)
    if(NOT used IN_LIST known)
      message(FATAL_ERROR "svckit_define_layer(${name}): ${used} is not a layer defined before it")
    endif()
  endforeach()
  if(NOT arg_DIR)
    set(arg_DIR ${name})
  endif()
  if(NOT IS_DIRECTORY ${PROJECT_SOURCE_DIR}/${arg_DIR})
    message(FATAL_ERROR "svckit_define_layer(${name}): no directory ${arg_DIR}")
  endif()
  foreach(file IN LISTS arg_FILES)
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${arg_DIR}/${file})
      message(FATAL_ERROR "svckit_define_layer(${name}): no file ${arg_DIR}/${file}")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY SVCKIT_LAYERS ${name})
  set_property(GLOBAL PROPERTY SVCKIT_LAYER_DIR_${name} ${arg_DIR})
  set_property(GLOBAL PROPERTY SVCKIT_LAYER_FILES_${name} ${arg_FILES})
  set_property(GLOBAL PROPERTY SVCKIT_LAYER_PUBLIC_${name} ${arg_PUBLIC})
  set_property(GLOBAL PROPERTY SVCKIT_LAYER_PRIVATE_${name} ${arg_PRIVATE})
endfunction()

# The layers `name` sees, itself first.
function(svckit_layer_visible name out)
  get_property(public GLOBAL PROPERTY SVCKIT_LAYER_PUBLIC_${name})
  get_property(private GLOBAL PROPERTY SVCKIT_LAYER_PRIVATE_${name})
  set(seen ${name})
  set(pending ${public} ${private})
  while(pending)
    list(POP_FRONT pending next)
    if(next IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${next})
    get_property(more GLOBAL PROPERTY SVCKIT_LAYER_PUBLIC_${next})
    list(APPEND pending ${more})
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The include root of `name`: where it is, for svckit_layer() and the tests.
function(svckit_layer_root name out)
  string(REPLACE "/" "_" id ${name})
  set(${out} ${SVCKIT_LAYER_ROOTS}/${id} PARENT_SCOPE)
endfunction()

# The paths (below the source root) that stand for layer `name` in a root.
function(svckit_layer_entries name out)
  get_property(dir GLOBAL PROPERTY SVCKIT_LAYER_DIR_${name})
  get_property(files GLOBAL PROPERTY SVCKIT_LAYER_FILES_${name})
  if(files)
    list(TRANSFORM files PREPEND ${dir}/)
    set(${out} ${files} PARENT_SCOPE)
    return()
  endif()
  get_property(layers GLOBAL PROPERTY SVCKIT_LAYERS)
  set(nested "")
  foreach(other IN LISTS layers)
    get_property(other_dir GLOBAL PROPERTY SVCKIT_LAYER_DIR_${other})
    string(FIND "${other_dir}" "${dir}/" at)
    if(at EQUAL 0)
      list(APPEND nested ${other_dir})
    endif()
  endforeach()
  if(NOT nested)
    set(${out} ${dir} PARENT_SCOPE)
    return()
  endif()
  # Entry by entry, so that the nested layer stays out; the glob is checked
  # again at each build, so a new file here is linked without a manual
  # re-configure.
  file(GLOB entries LIST_DIRECTORIES true CONFIGURE_DEPENDS RELATIVE ${PROJECT_SOURCE_DIR}
       ${PROJECT_SOURCE_DIR}/${dir}/*)
  set(kept "")
  foreach(entry IN LISTS entries)
    set(inside FALSE)
    foreach(skip IN LISTS nested)
      string(FIND "${skip}/" "${entry}/" at)
      if(at EQUAL 0)
        set(inside TRUE)
      endif()
    endforeach()
    if(NOT inside)
      list(APPEND kept ${entry})
    endif()
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# Builds every defined layer's root afresh (its links only: removing a link
# leaves what it points to alone).
function(svckit_make_layer_roots)
  get_property(layers GLOBAL PROPERTY SVCKIT_LAYERS)
  file(REMOVE_RECURSE ${SVCKIT_LAYER_ROOTS})
  foreach(layer IN LISTS layers)
    svckit_layer_root(${layer} root)
    svckit_layer_visible(${layer} visible)
    set(links "")
    foreach(seen IN LISTS visible)
      svckit_layer_entries(${seen} entries)
      list(APPEND links ${entries})
    endforeach()
    list(REMOVE_DUPLICATES links)
    # A layer of some headers of a directory another visible layer brings
    # whole needs no links of its own.
    set(whole ${links})
    foreach(link IN LISTS links)
      foreach(other IN LISTS whole)
        string(FIND "${link}" "${other}/" at)
        if(at EQUAL 0)
          list(REMOVE_ITEM links ${link})
          break()
        endif()
      endforeach()
    endforeach()
    file(MAKE_DIRECTORY ${root})
    foreach(link IN LISTS links)
      get_filename_component(parent ${root}/${link} DIRECTORY)
      file(MAKE_DIRECTORY ${parent})
      file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${link} ${root}/${link} SYMBOLIC)
    endforeach()
    string(REPLACE ";" " " shown "${visible}")
    set_property(GLOBAL PROPERTY SVCKIT_LAYER_SEES_${layer} "${shown}")
  endforeach()
endfunction()

# The targets of this directory and below compile against `name`'s root.
function(svckit_layer name)
  get_property(layers GLOBAL PROPERTY SVCKIT_LAYERS)
  if(NOT name IN_LIST layers)
    message(FATAL_ERROR "svckit_layer(${name}): not a layer (see cmake/layers.cmake)")
  endif()
  svckit_layer_root(${name} root)
  set_property(DIRECTORY PROPERTY SVCKIT_LAYER ${name})
  # Set, not appended: a subdirectory that is a layer of its own does not
  # keep its parent's root.
  set_property(DIRECTORY PROPERTY INCLUDE_DIRECTORIES ${root})
endfunction()

# All targets of `dir` and its subdirectories.
function(svckit_targets_below dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    svckit_targets_below(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Refuses what would undo the layering: an include directory in the source
# tree (the layer roots are the only way in), or a compiled target in a
# directory that names no layer.
function(svckit_check_layers)
  svckit_targets_below(${PROJECT_SOURCE_DIR} targets)
  set(problems "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES)
      if(type STREQUAL "INTERFACE_LIBRARY" AND property STREQUAL "INCLUDE_DIRECTORIES")
        continue()
      endif()
      get_target_property(dirs ${target} ${property})
      if(NOT dirs)
        continue()
      endif()
      foreach(dir IN LISTS dirs)
        # Generator expressions are looked through: the path inside counts.
        string(REGEX REPLACE "^\\$<[A-Z_]+:(.*)>$" "\\1" path "${dir}")
        # (A build tree may lie inside the source tree; its directories are not sources.)
        if((path STREQUAL PROJECT_SOURCE_DIR OR path MATCHES "^${PROJECT_SOURCE_DIR}/")
           AND NOT (path STREQUAL PROJECT_BINARY_DIR OR path MATCHES "^${PROJECT_BINARY_DIR}/"))
          string(APPEND problems "\n  ${target}: ${property} has ${path}")
        endif()
      endforeach()
    endforeach()
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(source_dir ${target} SOURCE_DIR)
      get_property(layer DIRECTORY ${source_dir} PROPERTY SVCKIT_LAYER)
      if(NOT layer)
        string(APPEND problems "\n  ${target}: ${source_dir} names no layer")
      endif()
    endif()
  endforeach()
  if(problems)
    message(FATAL_ERROR
            "The include layering is broken (cmake/layers.cmake). A target includes "
            "through its layer's root only: drop target_include_directories() of the "
            "source tree, and name the directory's layer with svckit_layer() at the top of "
            "its CMakeLists.txt (a new layer goes into the table in the top-level "
            "CMakeLists.txt).${problems}")
  endif()
endfunction()

