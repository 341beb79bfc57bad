# SPDX-License-Identifier: BSD-3-Clause
# The GStreamer plugin on librqv: a type finder for RQV songs and their
# decoder, so that decodebin, playbin and the programs on them play and
# describe the songs. Built by default when GStreamer's development files
# are found and librqv renders.

set(RQV_GST_DEFAULT OFF)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(GST QUIET IMPORTED_TARGET gstreamer-1.0>=1.18)
  if(GST_FOUND AND RQV_LIB_RENDERS)
    set(RQV_GST_DEFAULT ON)
  endif()
endif()
option(RQV_WITH_GSTREAMER "The GStreamer plugin (type finder and decoder) on librqv; default: ON where GStreamer's development packages are found"
       ${RQV_GST_DEFAULT})
if(NOT RQV_WITH_GSTREAMER)
  return()
endif()
if(NOT GST_FOUND)
  message(FATAL_ERROR "RQV_WITH_GSTREAMER needs GStreamer 1.18 or later (libgstreamer1.0-dev); "
                      "or configure with -DRQV_WITH_GSTREAMER=OFF")
endif()
if(NOT RQV_LIB_RENDERS)
  message(FATAL_ERROR "RQV_WITH_GSTREAMER needs librqv with its synthesizer (RQV_BUILD_LIB, RQV_WITH_FLUIDSYNTH)")
endif()

# The plugin is C, as GStreamer's own are, on librqv's C header.
enable_language(C)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)

# GStreamer's own plugin folder, taken under this prefix:
# lib/<multiarch>/gstreamer-1.0 on Debian.
pkg_get_variable(RQV_GST_PREFIX gstreamer-1.0 prefix)
pkg_get_variable(RQV_GST_PLUGINS gstreamer-1.0 pluginsdir)
set(RQV_GST_PLUGIN_DIR_DEFAULT ${CMAKE_INSTALL_LIBDIR}/gstreamer-1.0)
if(RQV_GST_PREFIX AND RQV_GST_PLUGINS)
  cmake_path(IS_PREFIX RQV_GST_PREFIX "${RQV_GST_PLUGINS}" NORMALIZE RQV_GST_UNDER_PREFIX)
  if(RQV_GST_UNDER_PREFIX)
    file(RELATIVE_PATH RQV_GST_PLUGIN_DIR_DEFAULT ${RQV_GST_PREFIX} ${RQV_GST_PLUGINS})
  endif()
endif()
set(RQV_GST_PLUGIN_DIR ${RQV_GST_PLUGIN_DIR_DEFAULT} CACHE STRING "Where the GStreamer plugin goes, under the prefix")

add_library(gstrqv MODULE src/gst/plugin.c src/gst/decoder.c src/gst/type_finder.c)
# Only the plugin's descriptor is exported.
set_target_properties(gstrqv PROPERTIES PREFIX lib LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/gstreamer-1.0
                                        C_VISIBILITY_PRESET hidden)
target_compile_definitions(gstrqv PRIVATE RQV_PLUGIN_VERSION="${PROJECT_VERSION}")
target_link_libraries(gstrqv PRIVATE rqv_shared rqv_plugin_conf PkgConfig::GST rqv_warnings)
# The installed plugin finds the installed librqv wherever the prefix lies.
file(RELATIVE_PATH RQV_GST_TO_LIBDIR /prefix/${RQV_GST_PLUGIN_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(gstrqv PROPERTIES INSTALL_RPATH "$ORIGIN/${RQV_GST_TO_LIBDIR}")
install(TARGETS gstrqv LIBRARY DESTINATION ${RQV_GST_PLUGIN_DIR} COMPONENT gstreamer1.0-rqv)
