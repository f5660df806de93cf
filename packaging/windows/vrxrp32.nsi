; Installer of the VRXRP32 driver for Windows (makensis, `make windows-installer`).
;
;   makensis -DVERSION=2.26 -DBIN32=<files of the 32-bit build> -DBIN64=<files of the 64-bit
;            build> -DINI=<VRXRP32.INI, CR LF> -DDOC=<README.txt, CR LF> -DOUTFILE=<setup.exe>
;            vrxrp32.nsi
;   (BIN32 and BIN64 each hold VRXRP32.dll, zelserv.exe and zelctl.exe; `tests/wine/windows
;   installer` prepares them.)
;
; What it does, and what its uninstaller undoes (and nothing else):
;   - VRXRP32.dll, zelserv.exe and zelctl.exe of the 32-bit build into the 32-bit system
;     folder (System32 on 32-bit Windows, SysWOW64 on 64-bit Windows), and on 64-bit Windows
;     the same three of the 64-bit build into the 64-bit system folder (System32): RP1210
;     applications load the driver by its bare name, each from the system folder of its own
;     bitness; the driver starts the server from its own folder; zelctl is on the PATH there.
;   - VRXRP32.INI into the Windows folder, only when there is none: a configured file is kept.
;   - VRXRP32 into the list APIImplementations of [RP1210Support] in RP121032.INI (the file is
;     made when missing), by zelctl driver-list: every other entry and byte stays as it was,
;     CR LF included, however long the list.
;   - README.txt, the uninstaller and its entry among the installed programs, and a Start menu
;     folder (a command prompt for zelctl, the read-me).
; What it made is noted in its uninstall key, so that the uninstaller removes the INI only
; when the installer wrote it, and only its own entry from the list.
;
; Safe in use: while the adapter server runs ("ConnectMgrMem" exists) or any of the files it
; would replace or remove cannot be opened for writing (a program has the DLL loaded, or a
; server or zelctl runs from it), the installer and the uninstaller change nothing: they ask
; to close the RP1210 applications and retry, and in silent mode end with exit code 3. A file
; that cannot be written all the same ends the install with an error (never skipped), before
; the version is recorded. Nothing is left to be replaced or deleted at the next start.
; Silent: setup.exe /S, uninstall.exe /S.
;
; Reproducible: the same input files give the same installer (no file times stored).

Unicode true
!include LogicLib.nsh
!include x64.nsh

!ifndef VERSION | BIN32 | BIN64 | INI | DOC | OUTFILE
  !error "define VERSION, BIN32, BIN64, INI, DOC and OUTFILE"
!endif

!define DRIVER VRXRP32
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${DRIVER}"
!define RP1210_INI "$WINDIR\RP121032.INI"
!define MENU_FOLDER "$SMPROGRAMS\ZELCOMM ${DRIVER}"
; Exit code of an installer or uninstaller that stopped because the driver is in use.
!define EXIT_IN_USE 3
; Exit code when the list of implementations in RP121032.INI could not be edited.
!define EXIT_LIST_FAILED 4

Name "ZELCOMM ${DRIVER} RP1210A driver ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\ZELCOMM ${DRIVER}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
SetDateSave off
SetOverwrite on
AllowSkipFiles off
ShowInstDetails show
ShowUninstDetails show
VIProductVersion "${VERSION}.0.0"
VIAddVersionKey ProductName "ZELCOMM ${DRIVER} RP1210A driver"
VIAddVersionKey FileDescription "Installer of the ${DRIVER} RP1210A driver"
VIAddVersionKey FileVersion "${VERSION}"
VIAddVersionKey ProductVersion "${VERSION}"
VIAddVersionKey LegalCopyright "the zel maintainers"

Page directory
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The system folder of the 32-bit files (the 64-bit ones go to $WINDIR\System32 with the
; file-system redirection of this 32-bit program turned off).
Var Sys32
; What is in use ("" when nothing): set by FindUse.
Var InUse

; FindUse: sets $InUse to a list of what is in use, "" when nothing. Clobbers $0, $1.
!macro FIND_USE UN
Function ${UN}CheckFile
  ; $0: a file; appended to $InUse when it exists and cannot be opened for writing.
  ${If} ${FileExists} $0
    ClearErrors
    FileOpen $1 $0 a
    ${If} ${Errors}
      StrCpy $InUse "$InUse$\r$\n  $0"
    ${Else}
      FileClose $1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function ${UN}FindUse
  StrCpy $InUse ""
  System::Call 'kernel32::OpenFileMappingW(i 4, i 0, w "ConnectMgrMem") p.r0'
  ${If} $0 P<> 0
    System::Call 'kernel32::CloseHandle(p r0)'
    StrCpy $InUse "$\r$\n  the adapter server (an RP1210 application is connected)"
  ${EndIf}
  StrCpy $0 "$Sys32\VRXRP32.dll"
  Call ${UN}CheckFile
  StrCpy $0 "$Sys32\zelserv.exe"
  Call ${UN}CheckFile
  StrCpy $0 "$Sys32\zelctl.exe"
  Call ${UN}CheckFile
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    StrCpy $0 "$WINDIR\System32\VRXRP32.dll"
    Call ${UN}CheckFile
    StrCpy $0 "$WINDIR\System32\zelserv.exe"
    Call ${UN}CheckFile
    StrCpy $0 "$WINDIR\System32\zelctl.exe"
    Call ${UN}CheckFile
    ${EnableX64FSRedirection}
  ${EndIf}
FunctionEnd

; Stops (exit code 3) while the driver is in use, after asking to retry when not silent.
Function ${UN}StopWhenInUse
  retry:
  Call ${UN}FindUse
  ${If} $InUse != ""
    MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "The ${DRIVER} driver is in use:$InUse$\r$\n$\r$\nClose every RP1210 application, then choose Retry. Nothing has been changed." /SD IDCANCEL IDRETRY retry
    SetErrorLevel ${EXIT_IN_USE}
    Quit
  ${EndIf}
FunctionEnd

Function ${UN}Prepare
  ${If} ${RunningX64}
    StrCpy $Sys32 "$WINDIR\SysWOW64"
  ${Else}
    StrCpy $Sys32 $SYSDIR
  ${EndIf}
  Call ${UN}StopWhenInUse
FunctionEnd
!macroend
!insertmacro FIND_USE ""
!insertmacro FIND_USE "un."

; Before anything is changed.
Function .onInit
  Call Prepare
FunctionEnd
Function un.onInit
  Call un.Prepare
FunctionEnd

; FileSize: $0 a file; gives $1, its size in bytes (-1 when it cannot be read).
Function FileSize
  StrCpy $1 -1
  ClearErrors
  FileOpen $2 $0 r
  ${IfNot} ${Errors}
    FileSeek $2 0 END $1
    FileClose $2
  ${EndIf}
FunctionEnd

; EditList: $0 "add" or "remove": VRXRP32 into or out of the list of RP121032.INI, by zelctl
; (driver-list), which keeps every other entry and byte, CR LF included, at any length. Stops
; the installer or uninstaller with exit code 4 when zelctl fails.
!macro EDIT_LIST UN
Function ${UN}EditList
  nsExec::ExecToLog '"$Sys32\zelctl.exe" driver-list $0 "${RP1210_INI}" ${DRIVER}'
  Pop $1
  ${If} $1 != 0
    MessageBox MB_OK|MB_ICONSTOP "RP121032.INI could not be edited (zelctl driver-list $0 answered $1)." /SD IDOK
    SetErrorLevel ${EXIT_LIST_FAILED}
    Quit
  ${EndIf}
FunctionEnd
!macroend
!insertmacro EDIT_LIST ""
!insertmacro EDIT_LIST "un."

Section "${DRIVER}"
  ; Driver, server and zelctl side by side in the system folder of each bitness.
  SetOutPath $Sys32
  File "${BIN32}\VRXRP32.dll"
  File "${BIN32}\zelserv.exe"
  File "${BIN32}\zelctl.exe"
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    SetOutPath "$WINDIR\System32"
    File "${BIN64}\VRXRP32.dll"
    File "${BIN64}\zelserv.exe"
    File "${BIN64}\zelctl.exe"
    ${EnableX64FSRedirection}
  ${EndIf}

  ; The configuration, unless the Windows folder already has one.
  ${IfNot} ${FileExists} "$WINDIR\VRXRP32.INI"
    SetOutPath "$WINDIR"
    File "/oname=VRXRP32.INI" "${INI}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedDriverIni" 1
  ${EndIf}

  ; The driver in the list of RP1210 implementations, by the zelctl just installed. Noted as
  ; added when the file grew (it was not listed before).
  ${IfNot} ${FileExists} "${RP1210_INI}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedRP1210Ini" 1
  ${EndIf}
  StrCpy $0 "${RP1210_INI}"
  Call FileSize
  StrCpy $3 $1
  StrCpy $0 add
  Call EditList
  StrCpy $0 "${RP1210_INI}"
  Call FileSize
  ${If} $1 != $3
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedRP1210Entry" 1
  ${EndIf}

  ; The read-me, the uninstaller, the Start menu folder.
  SetOutPath "$INSTDIR"
  File "/oname=README.txt" "${DOC}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  SetShellVarContext all
  CreateDirectory "${MENU_FOLDER}"
  CreateShortcut "${MENU_FOLDER}\zelctl command prompt.lnk" "$SYSDIR\cmd.exe" "/k zelctl --help"
  CreateShortcut "${MENU_FOLDER}\Read me.lnk" "$INSTDIR\README.txt"
  CreateShortcut "${MENU_FOLDER}\Uninstall.lnk" "$INSTDIR\uninstall.exe"

  ; Last, once every file is in place: the entry among the installed programs and its version.
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "ZELCOMM ${DRIVER} RP1210A driver"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "ZELCOMM"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  ; The list first, while zelctl is still there: only the entry this installer added.
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedRP1210Entry"
  ${If} $0 == 1
  ${AndIf} ${FileExists} "${RP1210_INI}"
    StrCpy $0 remove
    Call un.EditList
    ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedRP1210Ini"
    ${If} $0 == 1
      ; The file was ours: removed when nothing else has been written into it since.
      Call un.DeleteIniWhenEmpty
    ${EndIf}
  ${EndIf}

  ; The programs of both bitnesses (un.onInit found none of them in use). One that cannot be
  ; deleted all the same keeps the uninstall entry, so that the uninstall can be run again.
  StrCpy $R9 ""
  Delete "$Sys32\VRXRP32.dll"
  Delete "$Sys32\zelserv.exe"
  Delete "$Sys32\zelctl.exe"
  ${If} ${FileExists} "$Sys32\VRXRP32.dll"
  ${OrIf} ${FileExists} "$Sys32\zelserv.exe"
  ${OrIf} ${FileExists} "$Sys32\zelctl.exe"
    StrCpy $R9 "$Sys32"
  ${EndIf}
  ${If} ${RunningX64}
    ${DisableX64FSRedirection}
    Delete "$WINDIR\System32\VRXRP32.dll"
    Delete "$WINDIR\System32\zelserv.exe"
    Delete "$WINDIR\System32\zelctl.exe"
    ${If} ${FileExists} "$WINDIR\System32\VRXRP32.dll"
    ${OrIf} ${FileExists} "$WINDIR\System32\zelserv.exe"
    ${OrIf} ${FileExists} "$WINDIR\System32\zelctl.exe"
      StrCpy $R9 "$R9 $WINDIR\System32"
    ${EndIf}
    ${EnableX64FSRedirection}
  ${EndIf}
  ${If} $R9 != ""
    MessageBox MB_OK|MB_ICONEXCLAMATION "Files of the ${DRIVER} driver in $R9 could not be removed: close every RP1210 application and run the uninstaller again." /SD IDOK
    SetErrorLevel ${EXIT_IN_USE}
    Quit
  ${EndIf}

  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedDriverIni"
  ${If} $0 == 1
    Delete "$WINDIR\VRXRP32.INI"
  ${EndIf}

  SetShellVarContext all
  Delete "${MENU_FOLDER}\zelctl command prompt.lnk"
  Delete "${MENU_FOLDER}\Read me.lnk"
  Delete "${MENU_FOLDER}\Uninstall.lnk"
  RMDir "${MENU_FOLDER}"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; Deletes RP121032.INI when it holds nothing but blank lines, the [RP1210Support] header and
; an empty APIImplementations key.
Function un.DeleteIniWhenEmpty
  ClearErrors
  FileOpen $5 "${RP1210_INI}" r
  IfErrors done
  StrCpy $7 1  ; empty so far
  read_line:
    ClearErrors
    FileRead $5 $6
    IfErrors end_of_file
    ; Without line end and blanks.
    strip:
      StrCpy $8 $6 1 -1
      StrCmp $8 "$\n" +4
      StrCmp $8 "$\r" +3
      StrCmp $8 " " +2
      Goto stripped
      StrCpy $6 $6 -1
      Goto strip
    stripped:
    StrCmp $6 "" read_line
    StrCmp $6 "[RP1210Support]" read_line
    StrCmp $6 "APIImplementations=" read_line
    StrCpy $7 0
  end_of_file:
  FileClose $5
  StrCmp $7 1 0 done
  Delete "${RP1210_INI}"
  done:
FunctionEnd
