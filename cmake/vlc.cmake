# SPDX-License-Identifier: BSD-3-Clause
# The VLC demux module on librqv. Built by default where VLC's plugin
# development files (libvlccore-dev) are found and librqv renders.
set(RQV_VLC_DEFAULT OFF)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(VLC_PLUGIN QUIET IMPORTED_TARGET vlc-plugin>=3.0)
  if(VLC_PLUGIN_FOUND AND RQV_LIB_RENDERS)
    set(RQV_VLC_DEFAULT ON)
  endif()
endif()
option(RQV_WITH_VLC "The VLC demux module on librqv; default: ON where libvlccore-dev is found" ${RQV_VLC_DEFAULT})
if(NOT RQV_WITH_VLC)
  return()
endif()
if(NOT VLC_PLUGIN_FOUND OR NOT RQV_LIB_RENDERS)
  message(FATAL_ERROR "RQV_WITH_VLC needs VLC 3 (libvlccore-dev) and librqv with its synthesizer; "
                      "or configure with -DRQV_WITH_VLC=OFF")
endif()
enable_language(C)

# VLC's own plugin folder, taken under this prefix: lib/<multiarch>/vlc/plugins/demux on Debian.
pkg_get_variable(RQV_VLC_PREFIX vlc-plugin prefix)
pkg_get_variable(RQV_VLC_PLUGINS vlc-plugin pluginsdir)
set(RQV_VLC_PLUGIN_DIR_DEFAULT ${CMAKE_INSTALL_LIBDIR}/vlc/plugins/demux)
if(RQV_VLC_PREFIX AND RQV_VLC_PLUGINS)
  cmake_path(IS_PREFIX RQV_VLC_PREFIX "${RQV_VLC_PLUGINS}" NORMALIZE RQV_VLC_UNDER_PREFIX)
  if(RQV_VLC_UNDER_PREFIX)
    file(RELATIVE_PATH RQV_VLC_PLUGIN_DIR_DEFAULT ${RQV_VLC_PREFIX} ${RQV_VLC_PLUGINS}/demux)
  endif()
endif()
set(RQV_VLC_PLUGIN_DIR ${RQV_VLC_PLUGIN_DIR_DEFAULT} CACHE STRING "Where the VLC module goes, under the prefix")

# VLC finds a module by its file name, lib<name>_plugin.so.
add_library(rqv_vlc MODULE src/vlc/demux.c)
set_target_properties(rqv_vlc PROPERTIES PREFIX lib OUTPUT_NAME rqv_plugin LIBRARY_OUTPUT_DIRECTORY
                                         ${CMAKE_BINARY_DIR}/vlc/plugins C_VISIBILITY_PRESET hidden C_EXTENSIONS ON)
target_link_libraries(rqv_vlc PRIVATE rqv_shared rqv_plugin_conf PkgConfig::VLC_PLUGIN rqv_warnings)
file(RELATIVE_PATH RQV_VLC_TO_LIBDIR /prefix/${RQV_VLC_PLUGIN_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(rqv_vlc PROPERTIES INSTALL_RPATH "$ORIGIN/${RQV_VLC_TO_LIBDIR}")
install(TARGETS rqv_vlc LIBRARY DESTINATION ${RQV_VLC_PLUGIN_DIR} COMPONENT vlc-plugin-rqv)
