# Windows builds: the programs' resources, and the `windows_packages` target that writes the
# portable zip and the installer into dist/ (package.cmake).
set(VELMORA_WINDOWS_PACKAGING ${CMAKE_CURRENT_LIST_DIR})

# Gives `target` the manifest that makes its narrow calls take UTF-8 and, with ICON, the
# program's icon and version information:
#   velmora_windows_resources(target [ICON] [DESCRIPTION text])
function(velmora_windows_resources target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ICON" "DESCRIPTION" "")
  set(folder ${CMAKE_BINARY_DIR}/windows_resources/${target})
  set(VELMORA_RC_NAME ${target})
  set(VELMORA_RC_DESCRIPTION "${arg_DESCRIPTION}")
  set(VELMORA_RC_WITH_ICON 0)
  if(arg_ICON)
    set(VELMORA_RC_WITH_ICON 1)
  endif()
  set(VELMORA_RC_ICON ${VELMORA_WINDOWS_PACKAGING}/velmora.ico)
  set(VELMORA_RC_MANIFEST ${folder}/${target}.manifest)
  # Windows' version numbers have four parts.
  string(REPLACE "." ";" numbers "${PROJECT_VERSION}.0.0.0")
  list(SUBLIST numbers 0 4 numbers)
  list(JOIN numbers "." VELMORA_RC_VERSION_DOTS)
  list(JOIN numbers "," VELMORA_RC_VERSION_COMMAS)
  configure_file(${VELMORA_WINDOWS_PACKAGING}/velmora.manifest.in ${VELMORA_RC_MANIFEST} @ONLY)
  configure_file(${VELMORA_WINDOWS_PACKAGING}/program.rc.in ${folder}/${target}.rc @ONLY)
  target_sources(${target} PRIVATE ${folder}/${target}.rc)
  # windres does not see the manifest and icon as dependencies of the .rc by itself.
  set_source_files_properties(${folder}/${target}.rc PROPERTIES
    OBJECT_DEPENDS "${VELMORA_RC_MANIFEST};${VELMORA_RC_ICON}")
endfunction()

# The window program on Windows: a GUI program (no console window) with icon and manifest.
function(velmora_windows_window_program target)
  set_target_properties(${target} PROPERTIES WIN32_EXECUTABLE ON)
  velmora_windows_resources(${target} ICON DESCRIPTION "Velmora")
endfunction()

# dist/Velmora-<version>-win64.zip and dist/Velmora-<version>-setup.exe.
function(velmora_windows_packages)
  add_custom_target(windows_packages
    COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR} -DPREFIX=${VELMORA_WINDOWS_PREFIX}
            -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
            -DDIST=${CMAKE_SOURCE_DIR}/dist -P ${VELMORA_WINDOWS_PACKAGING}/package.cmake
    DEPENDS velmora velmora-trim
    COMMENT "Packaging the Windows programs into dist/"
    VERBATIM)
endfunction()

# Qt's DLLs, plugins and Japanese texts and the MinGW runtime beside the programs in the build
# folder, laid out as in the packages (qt.conf points Qt there), so the window program and the
# window tests run from the build folder under Wine.
function(velmora_windows_runtime)
  set(prefix ${VELMORA_WINDOWS_PREFIX})
  set(runtime /usr/lib/gcc/x86_64-w64-mingw32/12-posix)
  set(out ${CMAKE_BINARY_DIR})
  set(qt_conf ${CMAKE_BINARY_DIR}/windows_resources/qt.conf)
  file(WRITE ${qt_conf} "[Paths]\r\nPrefix = .\r\nPlugins = .\r\nTranslations = translations\r\n")
  set(copy ${CMAKE_COMMAND} -E copy_if_different)
  file(GLOB qt_texts ${prefix}/translations/qtbase_*.qm)
  add_custom_target(windows_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/platforms ${out}/styles ${out}/translations
    COMMAND ${copy} ${prefix}/bin/Qt6Core.dll ${prefix}/bin/Qt6Gui.dll ${prefix}/bin/Qt6Widgets.dll
            ${prefix}/bin/Qt6Test.dll ${runtime}/libstdc++-6.dll ${runtime}/libgcc_s_seh-1.dll
            /usr/x86_64-w64-mingw32/lib/libwinpthread-1.dll ${qt_conf} ${out}
    COMMAND ${copy} ${prefix}/plugins/platforms/qwindows.dll ${prefix}/plugins/platforms/qoffscreen.dll
            ${out}/platforms
    COMMAND ${copy} ${prefix}/plugins/styles/qwindowsvistastyle.dll ${out}/styles
    # The window tests write their JPEG fixtures through Qt; the programs themselves do not.
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}/imageformats
    COMMAND ${copy} ${prefix}/plugins/imageformats/qjpeg.dll ${out}/imageformats
    COMMAND ${copy} ${qt_texts} ${out}/translations
    COMMENT "Placing Qt and the MinGW runtime beside the Windows programs"
    VERBATIM)
endfunction()
