# SPDX-License-Identifier: BSD-3-Clause
# The Audacious input plugin on librqv. Built by default where Audacious'
# development files (audacious-dev) are found and librqv renders.
set(RQV_AUDACIOUS_DEFAULT OFF)
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(AUDACIOUS QUIET IMPORTED_TARGET audacious>=4.0)
  if(AUDACIOUS_FOUND AND RQV_LIB_RENDERS)
    set(RQV_AUDACIOUS_DEFAULT ON)
  endif()
endif()
option(RQV_WITH_AUDACIOUS "The Audacious input plugin on librqv; default: ON where audacious-dev is found"
       ${RQV_AUDACIOUS_DEFAULT})
if(NOT RQV_WITH_AUDACIOUS)
  return()
endif()
if(NOT AUDACIOUS_FOUND OR NOT RQV_LIB_RENDERS)
  message(FATAL_ERROR "RQV_WITH_AUDACIOUS needs Audacious 4 (audacious-dev) and librqv with its synthesizer; "
                      "or configure with -DRQV_WITH_AUDACIOUS=OFF")
endif()

# Audacious' own plugin folder, taken under this prefix: lib/<multiarch>/audacious/Input on Debian.
pkg_get_variable(RQV_AUD_PREFIX audacious prefix)
pkg_get_variable(RQV_AUD_PLUGINS audacious plugin_dir)
set(RQV_AUD_PLUGIN_DIR_DEFAULT ${CMAKE_INSTALL_LIBDIR}/audacious/Input)
if(RQV_AUD_PREFIX AND RQV_AUD_PLUGINS)
  cmake_path(IS_PREFIX RQV_AUD_PREFIX "${RQV_AUD_PLUGINS}" NORMALIZE RQV_AUD_UNDER_PREFIX)
  if(RQV_AUD_UNDER_PREFIX)
    file(RELATIVE_PATH RQV_AUD_PLUGIN_DIR_DEFAULT ${RQV_AUD_PREFIX} ${RQV_AUD_PLUGINS}/Input)
  endif()
endif()
set(RQV_AUDACIOUS_PLUGIN_DIR ${RQV_AUD_PLUGIN_DIR_DEFAULT} CACHE STRING "Where the Audacious plugin goes, under the prefix")

add_library(rqv_audacious MODULE src/audacious/plugin.cpp)
# Only aud_plugin_instance is exported.
set_target_properties(rqv_audacious PROPERTIES PREFIX "" OUTPUT_NAME rqv LIBRARY_OUTPUT_DIRECTORY
                                               ${CMAKE_BINARY_DIR}/audacious/Input CXX_VISIBILITY_PRESET hidden)
target_link_libraries(rqv_audacious PRIVATE rqv_shared rqv_plugin_conf PkgConfig::AUDACIOUS rqv_warnings)
file(RELATIVE_PATH RQV_AUD_TO_LIBDIR /prefix/${RQV_AUDACIOUS_PLUGIN_DIR} /prefix/${CMAKE_INSTALL_LIBDIR})
set_target_properties(rqv_audacious PROPERTIES INSTALL_RPATH "$ORIGIN/${RQV_AUD_TO_LIBDIR}")
install(TARGETS rqv_audacious LIBRARY DESTINATION ${RQV_AUDACIOUS_PLUGIN_DIR} COMPONENT audacious-plugin-rqv)
