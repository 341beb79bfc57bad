# SPDX-License-Identifier: BSD-3-Clause
# Each layer of the core compiles with an include root of its own: a
# folder of links to the parts of src/ it may include, and nothing else,
# so that an include across a forbidden line fails to build. Above: what
# each part may use; the parts above them see all of src/.
#
#   platform   the system's services: base, platform
#   song       the RQV format: base, platform, song
#   playback   the player: base, platform, song, playback
#   library    librqv and its forms: all of the core, forms, lib

set(RQV_INCLUDE_ROOTS ${CMAKE_BINARY_DIR}/include-roots)

# rqv_include_root(NAME ENTRY...): the root NAME, with a link to each
# ENTRY of src/; RQV_ROOT_NAME names its folder.
function(rqv_include_root name)
  set(root ${RQV_INCLUDE_ROOTS}/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(entry IN LISTS ARGN)
    if(NOT IS_SYMLINK ${root}/${entry})
      file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${entry} ${root}/${entry} SYMBOLIC)
    endif()
  endforeach()
  set(RQV_ROOT_${name} ${root} PARENT_SCOPE)
endfunction()

rqv_include_root(platform base platform result_code.h)
rqv_include_root(song base platform song result_code.h)
rqv_include_root(playback base platform song playback result_code.h)
rqv_include_root(library base platform song playback forms lib result_code.h)

# rqv_layer_sources(LAYER FILE...): FILEs compile with LAYER's root.
function(rqv_layer_sources layer)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTIES INCLUDE_DIRECTORIES
                              ${RQV_ROOT_${layer}})
endfunction()

file(GLOB_RECURSE rqv_platform_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
file(GLOB rqv_song_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/song/*.cpp)
file(GLOB rqv_playback_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/playback/*.cpp)
file(GLOB rqv_library_sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/forms/*.cpp ${CMAKE_SOURCE_DIR}/src/lib/*.cpp)
rqv_layer_sources(platform ${rqv_platform_sources})
rqv_layer_sources(song ${rqv_song_sources} ${RQV_CATALOGUE_CPP})
rqv_layer_sources(playback ${rqv_playback_sources})
rqv_layer_sources(library ${rqv_library_sources})
