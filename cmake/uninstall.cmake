# Removes what `cmake --install` put under a prefix, as the program folder's
# installed-files.txt lists it, then the program folder itself (with the temp/ folder a run
# there may have made). Other folders stay, empty or not: <prefix>/bin and share/ are shared
# with other programs.
#
#   cmake -DPREFIX=/usr/local -P cmake/uninstall.cmake      (DESTDIR is taken from the environment)
if(NOT PREFIX)
  message(FATAL_ERROR "Give the prefix that was installed to: -DPREFIX=<prefix>")
endif()
set(root "$ENV{DESTDIR}${PREFIX}")
set(program_dir "${root}/lib/velmora")
set(manifest "${program_dir}/installed-files.txt")
if(NOT EXISTS "${manifest}")
  message(FATAL_ERROR "Nothing installed under ${root}: ${manifest} is missing")
endif()

file(STRINGS "${manifest}" installed)
foreach(relative IN LISTS installed)
  # Only paths inside the prefix: a damaged list must not reach anything else.
  if(relative STREQUAL "" OR IS_ABSOLUTE "${relative}" OR relative MATCHES "(^|/)\\.\\.(/|$)")
    message(WARNING "Skipping ${relative}: not a path inside ${root}")
    continue()
  endif()
  set(path "${root}/${relative}")
  if(IS_SYMLINK "${path}" OR EXISTS "${path}")
    if(IS_DIRECTORY "${path}" AND NOT IS_SYMLINK "${path}")
      message(WARNING "Skipping ${path}: a folder where a file was installed")
      continue()
    endif()
    message(STATUS "Removing: ${path}")
    file(REMOVE "${path}")  # a link itself, never what it points to
  endif()
endforeach()
file(REMOVE "${manifest}")

function(remove_if_empty folder)
  if(IS_DIRECTORY "${folder}" AND NOT IS_SYMLINK "${folder}")
    file(GLOB entries LIST_DIRECTORIES true "${folder}/*" "${folder}/.*")
    if(NOT entries)
      message(STATUS "Removing: ${folder}")
      file(REMOVE_RECURSE "${folder}")
    else()
      message(STATUS "Keeping ${folder}: it holds files that were not installed")
    endif()
  endif()
endfunction()

# temp/ belongs to the program folder; what is left in it are outputs of failed crops.
if(IS_SYMLINK "${program_dir}/temp")
  file(REMOVE "${program_dir}/temp")
elseif(IS_DIRECTORY "${program_dir}/temp")
  message(STATUS "Removing: ${program_dir}/temp")
  file(REMOVE_RECURSE "${program_dir}/temp")
endif()
remove_if_empty("${program_dir}/bin")
remove_if_empty("${program_dir}")

# The desktop database forgets the removed entry's image types (as `cmake --install` refreshed
# it on the way in); a staged tree is left to its system.
find_program(update_desktop_database update-desktop-database)
list(FIND installed "share/applications/velmora.desktop" entry_index)
if("$ENV{DESTDIR}" STREQUAL "" AND update_desktop_database AND NOT entry_index EQUAL -1 AND
   IS_DIRECTORY "${root}/share/applications")
  message(STATUS "Refreshing the desktop database in ${root}/share/applications")
  execute_process(COMMAND ${update_desktop_database} -q "${root}/share/applications")
  # The database of a folder without entries says nothing: it goes with the last entry.
  file(GLOB entries "${root}/share/applications/*.desktop")
  if(NOT entries)
    message(STATUS "Removing: ${root}/share/applications/mimeinfo.cache")
    file(REMOVE "${root}/share/applications/mimeinfo.cache")
  endif()
endif()
