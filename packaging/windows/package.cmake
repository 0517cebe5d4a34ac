# Writes dist/Velmora-<version>-win64.zip (the portable program folder) and
# dist/Velmora-<version>-setup.exe (its NSIS installer) from a Windows build folder:
#   cmake -DBUILD_DIR=<build> -DPREFIX=<windows libraries> -DSOURCE_DIR=<checkout>
#         -DVERSION=<x.y> -DDIST=<dist folder> -P package.cmake
foreach(required BUILD_DIR PREFIX SOURCE_DIR VERSION DIST)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "package.cmake needs -D${required}=...")
  endif()
endforeach()

set(here ${CMAKE_CURRENT_LIST_DIR})
set(triplet x86_64-w64-mingw32)
find_program(STRIP ${triplet}-strip REQUIRED)
find_program(OBJDUMP ${triplet}-objdump REQUIRED)
find_program(MAKENSIS makensis REQUIRED)
# The DLLs the programs load come from the Qt prefix and the MinGW runtime; everything else
# they import is Windows' own.
set(dll_folders ${PREFIX}/bin /usr/lib/gcc/${triplet}/12-posix /usr/${triplet}/lib)

set(name Velmora-${VERSION}-win64)
set(stage_root ${BUILD_DIR}/package)
set(stage ${stage_root}/${name})
file(REMOVE_RECURSE ${stage_root})
file(MAKE_DIRECTORY ${stage}/bin ${stage}/platforms ${stage}/styles ${stage}/translations
     ${stage}/licenses ${DIST})

function(place source destination)
  if(NOT EXISTS ${source})
    message(FATAL_ERROR "missing: ${source}")
  endif()
  file(COPY ${source} DESTINATION ${destination})
endfunction()

# The programs, jpegtran (static: it loads nothing of ours), Qt's plugins and texts.
place(${BUILD_DIR}/velmora.exe ${stage})
place(${BUILD_DIR}/velmora-trim.exe ${stage})
place(${PREFIX}/bin/jpegtran.exe ${stage}/bin)
place(${PREFIX}/plugins/platforms/qwindows.dll ${stage}/platforms)
place(${PREFIX}/plugins/styles/qwindowsvistastyle.dll ${stage}/styles)
# Qt's texts in every language it has them for; the window falls back to Japanese.
place(${PREFIX}/translations/qtbase_ja.qm ${stage}/translations)
file(GLOB qt_texts ${PREFIX}/translations/qtbase_*.qm)
foreach(texts IN LISTS qt_texts)
  place(${texts} ${stage}/translations)
endforeach()
# Plugins and translations are looked up beside the program, not in Qt's build prefix.
file(WRITE ${stage}/qt.conf "[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n")

# Every DLL that the programs and plugins load, found where it was built (read from their
# import tables by MinGW's objdump).
set(CMAKE_GET_RUNTIME_DEPENDENCIES_PLATFORM windows+pe)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_TOOL objdump)
set(CMAKE_GET_RUNTIME_DEPENDENCIES_COMMAND ${OBJDUMP})
file(GET_RUNTIME_DEPENDENCIES
  RESOLVED_DEPENDENCIES_VAR dlls
  UNRESOLVED_DEPENDENCIES_VAR system_dlls
  EXECUTABLES ${stage}/velmora.exe ${stage}/velmora-trim.exe ${stage}/bin/jpegtran.exe
  LIBRARIES ${stage}/platforms/qwindows.dll ${stage}/styles/qwindowsvistastyle.dll
  DIRECTORIES ${dll_folders}
  PRE_EXCLUDE_REGEXES "^api-ms-" "^ext-ms-")
# Import names come back in lower case ("qt6core.dll"), which a case-sensitive file system
# does not find as Qt6Core.dll: those are looked up again, ignoring case.
set(windows_dlls "")
foreach(unresolved IN LISTS system_dlls)
  set(found "")
  foreach(folder IN LISTS dll_folders)
    file(GLOB candidates ${folder}/*.dll)
    foreach(candidate IN LISTS candidates)
      get_filename_component(candidate_name ${candidate} NAME)
      string(TOLOWER "${candidate_name}" candidate_name)
      if(candidate_name STREQUAL unresolved AND NOT found)
        set(found ${candidate})
      endif()
    endforeach()
  endforeach()
  if(found)
    list(APPEND dlls ${found})
  else()
    list(APPEND windows_dlls ${unresolved})
  endif()
endforeach()
foreach(dll IN LISTS dlls)
  place(${dll} ${stage})
endforeach()
list(JOIN windows_dlls " " windows_dlls)
message(STATUS "Windows' own DLLs: ${windows_dlls}")

# jpegtran.exe runs from bin\ and must find nothing but Windows' DLLs there.
execute_process(COMMAND ${OBJDUMP} -p ${stage}/bin/jpegtran.exe OUTPUT_VARIABLE jpegtran_imports)
string(REGEX MATCHALL "DLL Name: [^\n]+" jpegtran_dlls "${jpegtran_imports}")
foreach(import IN LISTS jpegtran_dlls)
  string(REPLACE "DLL Name: " "" dll "${import}")
  string(TOLOWER "${dll}" dll)
  if(NOT dll MATCHES "^(kernel32|msvcrt|user32|advapi32)\\.dll$")
    message(FATAL_ERROR "jpegtran.exe loads ${dll}, which the program folder does not hold")
  endif()
endforeach()

file(GLOB_RECURSE binaries ${stage}/*.exe ${stage}/*.dll)
execute_process(COMMAND ${STRIP} --strip-unneeded ${binaries} COMMAND_ERROR_IS_FATAL ANY)

# The README in Japanese and English, with Windows line ends for Notepad.
configure_file(${here}/README.txt ${stage}/README.txt @ONLY NEWLINE_STYLE CRLF)
file(COPY ${PREFIX}/share/licenses/ DESTINATION ${stage}/licenses)

# The portable zip holds the program folder itself.
file(REMOVE ${DIST}/${name}.zip)
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${DIST}/${name}.zip --format=zip ${name}
  WORKING_DIRECTORY ${stage_root} COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Written: ${DIST}/${name}.zip")

# The installed copy says so, the zip's does not: installed, the window keeps one settings.json
# per user in %APPDATA%\Velmora, also when Explorer's verb starts it in a picture's folder.
configure_file(${SOURCE_DIR}/data/installed ${stage}/installed @ONLY NEWLINE_STYLE CRLF)

# The installer installs the same folder, file by file, and its uninstaller removes those files
# and then the folders they were in, deepest first, where they are left empty.
file(GLOB_RECURSE files RELATIVE ${stage} ${stage}/*)
list(SORT files)
set(install_lines "")
set(uninstall_lines "")
set(folders "")
foreach(file IN LISTS files)
  get_filename_component(folder ${file} DIRECTORY)
  string(REPLACE "/" "\\" windows_file "${file}")
  string(REPLACE "/" "\\" windows_folder "${folder}")
  set(target_folder "$INSTDIR")
  if(folder)
    set(target_folder "$INSTDIR\\${windows_folder}")
  endif()
  string(APPEND install_lines "SetOutPath \"${target_folder}\"\nFile \"${stage}/${file}\"\n")
  string(APPEND uninstall_lines "Delete \"$INSTDIR\\${windows_file}\"\n")
  # The folder and every folder above it (licenses\ holds only folders).
  while(folder)
    string(REPLACE "/" "\\" windows_folder "${folder}")
    list(APPEND folders ${windows_folder})
    get_filename_component(folder ${folder} DIRECTORY)
  endwhile()
endforeach()
list(REMOVE_DUPLICATES folders)
list(SORT folders)
list(REVERSE folders)
foreach(folder IN LISTS folders)
  string(APPEND uninstall_lines "RMDir \"$INSTDIR\\${folder}\"\n")
endforeach()
string(APPEND install_lines "SetOutPath \"$INSTDIR\"\n")
file(WRITE ${stage_root}/files.nsh "${install_lines}")
file(WRITE ${stage_root}/unfiles.nsh "${uninstall_lines}")

set(setup ${DIST}/Velmora-${VERSION}-setup.exe)
# Windows' version resources have four numbers.
string(REPLACE "." ";" version_numbers "${VERSION}.0.0.0")
list(SUBLIST version_numbers 0 4 version_numbers)
list(JOIN version_numbers "." version4)
# The script is UTF-8 (the Send To entry and the verb have Japanese names).
execute_process(COMMAND ${MAKENSIS} -V2 -WX -INPUTCHARSET UTF8 -DVERSION=${VERSION} -DVERSION4=${version4} -DOUTFILE=${setup}
    -DFILES=${stage_root}/files.nsh -DUNFILES=${stage_root}/unfiles.nsh
    -DICON=${here}/velmora.ico ${here}/installer.nsi
  COMMAND_ERROR_IS_FATAL ANY)
message(STATUS "Written: ${setup}")
