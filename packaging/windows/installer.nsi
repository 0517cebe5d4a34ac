; Velmora's installer: a per-user install (no administrator rights) of the portable program
; folder into %LOCALAPPDATA%\Programs\Velmora, a Start-menu entry and an uninstaller in the list
; of installed programs. /S installs and uninstalls silently.
;
; makensis -DVERSION=<x.y> -DVERSION4=<x.y.0.0> -DOUTFILE=<setup.exe> -DFILES=<files.nsh>
;          -DUNFILES=<unfiles.nsh> -DICON=<velmora.ico> installer.nsi
; FILES and UNFILES are written with the program folder's list of files, so the uninstaller
; removes exactly what was installed and leaves anything the user put there.

Target amd64-unicode
Unicode true
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include MUI2.nsh

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Velmora"
; The installed window (installed beside it says so) keeps the user's settings.json here,
; however it is started; the Start-menu and Send To entries start it in this folder too.
!define WORK_FOLDER "$APPDATA\Velmora"
; Explorer's ways in: an entry in the user's Send To menu and a verb on every image type.
!define SEND_TO_NAME "Velmora で余白を削除"
!define VERB_KEY "Software\Classes\SystemFileAssociations\image\shell\Velmora"

Name "Velmora"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Velmora"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Velmora ${VERSION}"
VIProductVersion "${VERSION4}"
VIAddVersionKey /LANG=1041 "ProductName" "Velmora"
VIAddVersionKey /LANG=1041 "FileDescription" "Velmora ${VERSION} setup"
VIAddVersionKey /LANG=1041 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1041 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1041 "LegalCopyright" "The Velmora developers"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\velmora.exe"
!define MUI_FINISHPAGE_RUN_FUNCTION StartProgram
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Japanese"
!insertmacro MUI_LANGUAGE "English"

Function StartProgram
  SetOutPath "${WORK_FOLDER}"
  Exec '"$INSTDIR\velmora.exe"'
FunctionEnd

Section "Velmora"
  !include "${FILES}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "${WORK_FOLDER}"
  ; The shortcut's working folder is the output path when it is made.
  SetOutPath "${WORK_FOLDER}"
  CreateShortcut "$SMPROGRAMS\Velmora.lnk" "$INSTDIR\velmora.exe" "" "$INSTDIR\velmora.exe" 0
  ; Send To hands the whole selection to one process, every path an argument of its own: one
  ; window with all of them, started in the working folder like the Start-menu entry.
  CreateShortcut "$SENDTO\${SEND_TO_NAME}.lnk" "$INSTDIR\velmora.exe" "" "$INSTDIR\velmora.exe" 0

  ; A command verb is run once per selected file, each in a process of its own, so it is
  ; offered for a single file; a selection of several goes through Send To.
  WriteRegStr HKCU "${VERB_KEY}" "" "${SEND_TO_NAME}"
  WriteRegStr HKCU "${VERB_KEY}" "Icon" '"$INSTDIR\velmora.exe",0'
  WriteRegStr HKCU "${VERB_KEY}" "MultiSelectModel" "Single"
  WriteRegStr HKCU "${VERB_KEY}\command" "" '"$INSTDIR\velmora.exe" "%1"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "Velmora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Velmora"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\velmora.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$SMPROGRAMS\Velmora.lnk"
  Delete "$SENDTO\${SEND_TO_NAME}.lnk"
  DeleteRegKey HKCU "${VERB_KEY}"
  !include "${UNFILES}"
  Delete "$INSTDIR\uninstall.exe"
  ; The program's temporary folder goes only when empty, as does the working folder, which
  ; holds the user's settings.json.
  RMDir "$INSTDIR\temp"
  RMDir "$INSTDIR"
  RMDir "${WORK_FOLDER}"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
