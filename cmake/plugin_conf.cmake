# SPDX-License-Identifier: BSD-3-Clause
# The players' settings file (rqv.conf), read by the plugins and by
# rqvplay for what their host or command line leaves unset. C, so that
# the C plugins take it as it is; linked into each, exported by none.
enable_language(C)
set(CMAKE_C_STANDARD 11)
set(CMAKE_C_STANDARD_REQUIRED ON)
set(CMAKE_C_EXTENSIONS OFF)
add_library(rqv_plugin_conf STATIC src/plugin_conf/rqv_conf.c)
set_target_properties(rqv_plugin_conf PROPERTIES POSITION_INDEPENDENT_CODE ON C_VISIBILITY_PRESET hidden)
target_include_directories(rqv_plugin_conf PUBLIC ${CMAKE_SOURCE_DIR}/src/plugin_conf)
target_link_libraries(rqv_plugin_conf PRIVATE rqv_warnings)
