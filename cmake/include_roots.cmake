# Each target sees only the parts of the tree it may include. include/ is
# visible to everyone; everything else is reached through a per-target folder
# in the build tree holding links to the allowed subtrees only, so include
# spellings stay "bootselect/core/x.h", "common/print.h", "hw/hw.h" while an
# include of, say, "sim/platform.h" from driver code does not compile.
#
#   zyn_include_roots(<target> <entry>...)
#   zyn_source_include_roots(<source> <entry>...)   one file's exception
#
# An entry is a folder or file of the repository ("common", "hw/hw.h").
# Layers:
#   drivers (common, bootselect, imageauth): common, hw/hw.h, their own folder
#   sim: common, hw, sim (never a driver folder)
#   tools, tests, bench, fuzz: what they use, listed at their targets
function(zyn_link_include_root ROOT)
  file(REMOVE_RECURSE ${ROOT})
  file(MAKE_DIRECTORY ${ROOT})
  foreach(entry ${ARGN})
    if(NOT EXISTS ${ZYN_ROOT}/${entry})
      message(FATAL_ERROR "include root ${ROOT}: no ${entry} in the tree")
    endif()
    get_filename_component(source ${ZYN_ROOT}/${entry} ABSOLUTE)
    get_filename_component(parent ${ROOT}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${source} ${ROOT}/${entry} SYMBOLIC)
  endforeach()
endfunction()

function(zyn_include_roots TARGET)
  set(root ${CMAKE_BINARY_DIR}/include-roots/${TARGET})
  zyn_link_include_root(${root} ${ARGN})
  target_include_directories(${TARGET} PRIVATE ${ZYN_ROOT}/include ${root})
endfunction()

function(zyn_source_include_roots SOURCE)
  if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${SOURCE})
    message(FATAL_ERROR "zyn_source_include_roots: no ${SOURCE}; drop the exception with the file")
  endif()
  get_filename_component(name ${SOURCE} NAME_WE)
  set(root ${CMAKE_BINARY_DIR}/include-roots/source-${name})
  zyn_link_include_root(${root} ${ARGN})
  set_property(SOURCE ${SOURCE} APPEND PROPERTY INCLUDE_DIRECTORIES ${root})
endfunction()
