# Run by CPack on the staged files just before it packs them: every folder 0755, and
# every time that of SOURCE_DATE_EPOCH where it is set, so that a package depends neither
# on the builder's umask nor on the time of the build.
file(GLOB_RECURSE Entries LIST_DIRECTORIES true "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(Entry IN LISTS Entries)
  if(IS_DIRECTORY "${Entry}")
    file(CHMOD "${Entry}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
      GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  endif()
endforeach()
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(COMMAND touch -h -d @$ENV{SOURCE_DATE_EPOCH} ${Entries}
    "${CPACK_TEMPORARY_INSTALL_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
endif()
