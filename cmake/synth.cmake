# SPDX-License-Identifier: BSD-3-Clause
# The embedded synthesizer (FluidSynth with a General MIDI sound font),
# which rqvplay's outputs and librqv's rendering share: the sound font,
# the synthesizer's settings and the samples of a rendering.

find_package(PkgConfig REQUIRED)
pkg_check_modules(FLUIDSYNTH REQUIRED IMPORTED_TARGET fluidsynth)

add_library(rqv_synth STATIC
  src/platform/posix/soundfont.cpp
  src/platform/posix/synth.cpp
  src/platform/posix/synth_renderer.cpp)
# librqv's shared library is made of it too.
set_target_properties(rqv_synth PROPERTIES POSITION_INDEPENDENT_CODE ON)
# Its sources see the platform's root (cmake/layers.cmake).
target_include_directories(rqv_synth INTERFACE src)
target_link_libraries(rqv_synth PUBLIC PkgConfig::FLUIDSYNTH PRIVATE rqv_warnings)
