# SPDX-License-Identifier: BSD-3-Clause
# The Linux outputs of rqvplay, each optional: the embedded synthesizer
# (live, and rendering into audio files) and the ALSA sequencer's ports.
# RQV_WITH_FLUIDSYNTH and RQV_WITH_ALSA tell the code which are built.

find_package(PkgConfig REQUIRED)

add_library(rqv_outputs STATIC src/platform/posix/live_outputs.cpp)
# Its sources see the platform's root (cmake/layers.cmake), not the src/
# that rqv_core gives what is built on it.
target_link_libraries(rqv_outputs PUBLIC $<LINK_ONLY:rqv_core> PRIVATE rqv_warnings)
target_include_directories(rqv_outputs INTERFACE src)
target_compile_definitions(rqv_outputs PUBLIC
  RQV_WITH_FLUIDSYNTH=$<BOOL:${RQV_WITH_FLUIDSYNTH}>
  RQV_WITH_ALSA=$<BOOL:${RQV_WITH_ALSA}>)

if(RQV_WITH_FLUIDSYNTH)
  target_sources(rqv_outputs PRIVATE src/platform/posix/synth_live.cpp)
  target_link_libraries(rqv_outputs PUBLIC $<LINK_ONLY:rqv_synth> PkgConfig::FLUIDSYNTH)
endif()

# FluidSynth's own ALSA audio driver reports on stderr unless ALSA is told
# otherwise, so the synthesizer quiets it where ALSA's headers are there.
pkg_check_modules(ALSA IMPORTED_TARGET alsa)
if(RQV_WITH_ALSA)
  if(NOT ALSA_FOUND)
    message(FATAL_ERROR "RQV_WITH_ALSA needs ALSA (libasound2-dev); or configure with -DRQV_WITH_ALSA=OFF")
  endif()
  target_sources(rqv_outputs PRIVATE src/platform/posix/alsa_port.cpp)
endif()
if(ALSA_FOUND AND (RQV_WITH_ALSA OR RQV_WITH_FLUIDSYNTH))
  target_link_libraries(rqv_outputs PUBLIC PkgConfig::ALSA)
  target_compile_definitions(rqv_outputs PRIVATE RQV_HAVE_ALSA_HEADERS=1)
endif()
