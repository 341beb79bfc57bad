# SPDX-License-Identifier: BSD-3-Clause
# librqv: the C API on the core, as a shared library (librqv.so.0, only
# its rqv_ functions exported) and a static one, with its header, a
# pkg-config file and a CMake package, all installed by cmake --install.
# With FluidSynth it renders; without, its rendering calls answer that it
# has no synthesizer.

# The link test of the static archive is a C program.
enable_language(C)

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(RQV_LIB_RENDERS OFF)
if(TARGET rqv_synth)
  set(RQV_LIB_RENDERS ON)
endif()

# The installed header, with the project's version in it.
set(RQV_INCLUDE_DIR ${CMAKE_BINARY_DIR}/include)
configure_file(${CMAKE_SOURCE_DIR}/include/rqv/rqv.h.in ${RQV_INCLUDE_DIR}/rqv/rqv.h @ONLY)

add_library(rqv_lib_objects OBJECT src/lib/rqv.cpp src/lib/song_span.cpp src/lib/event_cursor.cpp
                            src/lib/song_structure.cpp src/lib/font_bytes.cpp)
if(RQV_LIB_RENDERS)
  target_sources(rqv_lib_objects PRIVATE src/lib/song_rendering.cpp src/lib/openmp_threads.cpp)
  target_link_libraries(rqv_lib_objects PUBLIC $<LINK_ONLY:rqv_synth> PRIVATE PkgConfig::FLUIDSYNTH)
else()
  target_sources(rqv_lib_objects PRIVATE src/lib/no_rendering.cpp)
endif()
set_target_properties(rqv_lib_objects PROPERTIES POSITION_INDEPENDENT_CODE ON CXX_VISIBILITY_PRESET hidden
                                                 VISIBILITY_INLINES_HIDDEN ON)
# Its sources see the library's root (cmake/layers.cmake) and the header;
# the parts are linked without the src/ they give what is built on them.
target_include_directories(rqv_lib_objects PUBLIC $<BUILD_INTERFACE:${RQV_INCLUDE_DIR}>)
target_link_libraries(rqv_lib_objects PUBLIC $<LINK_ONLY:rqv_forms> $<LINK_ONLY:rqv_core> PRIVATE rqv_warnings)

# In WebAssembly the objects are linked into the page's module (web/) alone.
if(EMSCRIPTEN)
  return()
endif()

set(RQV_LIB_INTERNALS rqv_lib_objects rqv_forms rqv_core)
if(RQV_LIB_RENDERS)
  list(APPEND RQV_LIB_INTERNALS rqv_synth)
endif()

add_library(rqv_shared SHARED $<TARGET_OBJECTS:rqv_lib_objects>)
set_target_properties(rqv_shared PROPERTIES OUTPUT_NAME rqv EXPORT_NAME rqv VERSION ${PROJECT_VERSION}
                                            SOVERSION ${PROJECT_VERSION_MAJOR} LINK_DEPENDS ${CMAKE_SOURCE_DIR}/src/lib/rqv.map)
target_link_options(rqv_shared PRIVATE -Wl,--version-script=${CMAKE_SOURCE_DIR}/src/lib/rqv.map)
target_include_directories(rqv_shared INTERFACE $<BUILD_INTERFACE:${RQV_INCLUDE_DIR}>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(rqv_shared PRIVATE rqv_forms rqv_core $<$<BOOL:${RQV_LIB_RENDERS}>:rqv_synth>)

# Everything the library is made of in one archive, so that a program
# links it with FluidSynth's and the C++ runtime alone: one relocatable
# object in which every symbol but the rqv_ functions is made local, so
# that the core's own globals (songImage, playerState, ...) cannot clash
# with a program's.
set(RQV_LIB_ALL_OBJECTS)
foreach(part IN LISTS RQV_LIB_INTERNALS)
  list(APPEND RQV_LIB_ALL_OBJECTS $<TARGET_OBJECTS:${part}>)
endforeach()
set(RQV_LIB_ONE_OBJECT ${CMAKE_BINARY_DIR}/rqv_static_all.o)
add_custom_command(OUTPUT ${RQV_LIB_ONE_OBJECT}
  COMMAND ${CMAKE_LINKER} -r -o ${RQV_LIB_ONE_OBJECT} ${RQV_LIB_ALL_OBJECTS}
  COMMAND ${CMAKE_OBJCOPY} --wildcard --keep-global-symbol=rqv_* ${RQV_LIB_ONE_OBJECT}
  DEPENDS ${RQV_LIB_ALL_OBJECTS} ${RQV_LIB_INTERNALS}
  COMMAND_EXPAND_LISTS VERBATIM
  COMMENT "Making librqv's one object, only its rqv_ functions global")
add_library(rqv_static STATIC ${RQV_LIB_ONE_OBJECT})
set_source_files_properties(${RQV_LIB_ONE_OBJECT} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
set_target_properties(rqv_static PROPERTIES OUTPUT_NAME rqv EXPORT_NAME rqv_static LINKER_LANGUAGE CXX)
target_include_directories(rqv_static INTERFACE $<BUILD_INTERFACE:${RQV_INCLUDE_DIR}>
                           $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(rqv_static INTERFACE Threads::Threads)
if(RQV_LIB_RENDERS)
  target_link_libraries(rqv_static INTERFACE $<BUILD_INTERFACE:PkgConfig::FLUIDSYNTH>
                        $<INSTALL_INTERFACE:PkgConfig::RQV_FLUIDSYNTH>)
endif()

# The pkg-config file names its prefix as it is, so that pkgconf leaves out
# the system's own folders (-I/usr/include). Its flags are only what
# <rqv/rqv.h> needs: FluidSynth is the static library's, as a library.
set(RQV_PC_LIBS_PRIVATE "")
if(RQV_LIB_RENDERS)
  set(RQV_PC_LIBS_PRIVATE "-lfluidsynth ")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/lib/rqv.pc.in ${CMAKE_BINARY_DIR}/rqv.pc @ONLY)
set(RQV_CONFIG_DEPENDENCIES "")
if(RQV_LIB_RENDERS)
  set(RQV_CONFIG_DEPENDENCIES "find_dependency(PkgConfig)
pkg_check_modules(RQV_FLUIDSYNTH REQUIRED IMPORTED_TARGET fluidsynth)")
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/lib/rqvConfig.cmake.in ${CMAKE_BINARY_DIR}/rqvConfig.cmake @ONLY)
# One promise with the SONAME (librqv.so.MAJOR) and the symbols file: a
# later release of the same major version runs and builds every program
# an earlier one did.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/rqvConfigVersion.cmake COMPATIBILITY SameMajorVersion)

# As the Debian packages split them: the library itself (librqv0), and
# what building against it needs (librqv-dev, the .so link included).
install(TARGETS rqv_shared EXPORT rqvTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT librqv0 NAMELINK_COMPONENT librqv-dev)
install(TARGETS rqv_static EXPORT rqvTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT librqv-dev)
install(FILES ${RQV_INCLUDE_DIR}/rqv/rqv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/rqv COMPONENT librqv-dev)
# What valgrind and ThreadSanitizer report of FluidSynth's own libraries
# in a program that renders through librqv, for embedders' test runs.
install(FILES ${CMAKE_SOURCE_DIR}/tests/valgrind.supp ${CMAKE_SOURCE_DIR}/tests/tsan.supp
  DESTINATION ${CMAKE_INSTALL_DATADIR}/rqv COMPONENT librqv-dev)
install(FILES ${CMAKE_BINARY_DIR}/rqv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT librqv-dev)
install(EXPORT rqvTargets NAMESPACE rqv:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/rqv COMPONENT librqv-dev)
install(FILES ${CMAKE_BINARY_DIR}/rqvConfig.cmake ${CMAKE_BINARY_DIR}/rqvConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/rqv COMPONENT librqv-dev)
