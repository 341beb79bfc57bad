# Run by CPack on the staged files of the Debian packages, before it packs
# them: man pages and changelogs compressed as Debian policy wants them
# (gzip -9, no name or time stored, so a rebuild gives the same bytes).
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_DIRECTORY}/*")
list(FILTER staged INCLUDE REGEX "/share/man/|/share/doc/[^/]+/changelog$")
list(FILTER staged EXCLUDE REGEX "\\.gz$")
foreach(file IN LISTS staged)
  execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
