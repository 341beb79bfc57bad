# Run by CPack on the staged files of the Debian packages (one folder per
# component, each holding usr/), before it packs them: what only a Debian
# package holds is put in, and the staged files are made as Debian policy
# wants them. A rebuild gives the same bytes.

foreach(package IN LISTS CPACK_COMPONENTS_ALL)
  set(staged ${CPACK_TEMPORARY_DIRECTORY}/${package}/${CPACK_RQV_STAGED_PREFIX})
  if(NOT IS_DIRECTORY ${staged})
    message(FATAL_ERROR "no staged files of ${package} in ${staged}")
  endif()
  set(doc ${staged}/share/doc/${package})
  set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  file(COPY ${CPACK_RQV_COPYRIGHT} ${CPACK_RQV_CHANGELOG_${package}} DESTINATION ${doc} FILE_PERMISSIONS ${readable})
  if(CPACK_RQV_EXAMPLES_${package})
    file(COPY ${CPACK_RQV_EXAMPLES_${package}} DESTINATION ${doc}/examples FILE_PERMISSIONS ${readable})
  endif()
  if(CPACK_RQV_OVERRIDES_${package})
    set(overrides ${staged}/share/lintian/overrides)
    file(MAKE_DIRECTORY ${overrides})
    file(COPY_FILE ${CPACK_RQV_OVERRIDES_${package}} ${overrides}/${package})
    file(CHMOD ${overrides}/${package} PERMISSIONS ${readable})
  endif()

  # Shared libraries and plugins are not programs: 0644, as dh_fixperms
  # makes them (CMake installs them executable).
  file(GLOB_RECURSE libraries LIST_DIRECTORIES false ${staged}/lib/*.so*)
  foreach(library IN LISTS libraries)
    if(NOT IS_SYMLINK ${library})
      file(CHMOD ${library} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    endif()
  endforeach()
  # Static libraries without their debugging sections and the compiler's
  # version notes (.comment), as dh_strip leaves them; deterministic, so
  # the archive's bytes do not depend on the time.
  file(GLOB_RECURSE archives LIST_DIRECTORIES false ${staged}/lib/*.a)
  foreach(archive IN LISTS archives)
    execute_process(COMMAND ${CPACK_RQV_STRIP} --strip-debug --remove-section=.comment --enable-deterministic-archives
                            ${archive} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "strip ${archive} failed")
    endif()
  endforeach()
endforeach()

# Man pages and changelogs compressed (gzip -9, no name or time stored).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/|/share/doc/[^/]+/changelog$")
list(FILTER staged EXCLUDE REGEX "\\.gz$")
foreach(file IN LISTS staged)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()

# A package root for dpkg-shlibdeps (see CPACK_RQV_SHLIBS_ROOT): the staged
# librqv under its SONAME, and the shlibs file librqv0 ships.
if(CPACK_RQV_SHLIBS_ROOT)
  set(library ${CPACK_TEMPORARY_DIRECTORY}/librqv0/${CPACK_RQV_STAGED_PREFIX}/${CPACK_RQV_LIBDIR}/librqv.so.0)
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "librqv0 has no ${library}")
  endif()
  set(root ${CPACK_RQV_SHLIBS_ROOT})
  file(REMOVE_RECURSE ${root})
  file(MAKE_DIRECTORY ${root}/DEBIAN ${root}/usr/${CPACK_RQV_LIBDIR})
  file(COPY_FILE ${CPACK_RQV_SHLIBS_FILE} ${root}/DEBIAN/shlibs)
  file(REAL_PATH ${library} real)
  file(COPY_FILE ${real} ${root}/usr/${CPACK_RQV_LIBDIR}/librqv.so.0)
endif()
