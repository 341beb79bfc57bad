# SPDX-License-Identifier: BSD-3-Clause
# The Windows program and its Win32 services (cross-built with MinGW-w64).

enable_language(RC)

target_sources(rqv_core PRIVATE
  src/platform/win32/file.cpp
  src/platform/win32/heap.cpp
  src/platform/win32/clock.cpp
  src/platform/win32/midi_stream.cpp)
target_link_libraries(rqv_core PUBLIC winmm)

# The resources, as an object to link into every executable that loads
# them (the program and the tests that drive its window).
# Their version numbers and texts come from the project's version.
configure_file(${CMAKE_SOURCE_DIR}/resources/version.h.in ${CMAKE_BINARY_DIR}/generated/rqv_version.h @ONLY)
add_library(rqv_resources OBJECT resources/rqvplayer.rc)
target_compile_options(rqv_resources PRIVATE --codepage=65001)
target_include_directories(rqv_resources PRIVATE ${CMAKE_BINARY_DIR}/generated)

# Everything of the program but its entry.
add_library(rqv_app STATIC
  src/ui/result_message.cpp
  src/ui/status_bar.cpp
  src/ui/dialogs.cpp
  src/app/main_window.cpp
  src/app/startup.cpp)
target_include_directories(rqv_app PUBLIC src resources)
target_link_libraries(rqv_app PUBLIC rqv_app_state rqv_core comctl32 comdlg32 winmm PRIVATE rqv_warnings)
if(TARGET rqv_settings)
  target_sources(rqv_settings PRIVATE src/platform/win32/profile.cpp)
  target_link_libraries(rqv_app PUBLIC rqv_settings)
endif()

add_executable(rqvplayer WIN32 src/app/winmain.cpp $<TARGET_OBJECTS:rqv_resources>)
target_link_libraries(rqvplayer PRIVATE rqv_app rqv_warnings)
