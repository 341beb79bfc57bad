# The Windows program and its Win32 services (cross-built with MinGW-w64).

target_sources(rqv_core PRIVATE
  src/platform/win32/file.cpp
  src/platform/win32/heap.cpp
  src/platform/win32/clock.cpp
  src/platform/win32/midi_stream.cpp)
target_link_libraries(rqv_core PUBLIC winmm)
