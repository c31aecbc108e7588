# Run by cpack on the installed files before it packs them, as Debian's own packages are
# stripped: no .comment or .note sections in the program, no debugging symbols in the
# static library.
file(GLOB_RECURSE files LIST_DIRECTORIES false ${CPACK_TEMPORARY_DIRECTORY}/*)
set(programs ${files})
list(FILTER programs INCLUDE REGEX "/bin/[^/]+$")
set(archives ${files})
list(FILTER archives INCLUDE REGEX "\\.a$")
foreach(program IN LISTS programs)
  execute_process(COMMAND ${CPACK_KIRDECO_STRIP} --remove-section=.comment --remove-section=.note ${program}
                  COMMAND_ERROR_IS_FATAL ANY)
endforeach()
foreach(archive IN LISTS archives)
  execute_process(COMMAND ${CPACK_KIRDECO_STRIP} --strip-debug --remove-section=.comment --remove-section=.note
                          --enable-deterministic-archives ${archive} COMMAND_ERROR_IS_FATAL ANY)
endforeach()
