; Installer of the 32-bit VRXRP32 driver for Windows (makensis, `make windows-installer`).
;
;   makensis -DVERSION=2.26 -DBIN=<bin/ of the 32-bit build> -DINI=<config/VRXRP32.INI>
;            -DOUTFILE=<installer.exe> vrxrp32.nsi
;
; What it does, and what its uninstaller undoes (and nothing else):
;   - VRXRP32.dll and zelserv.exe into the 32-bit system folder, together: RP1210 applications
;     load the driver by its bare name from there, and the driver starts the server from its
;     own folder. The installer is a 32-bit program, so $SYSDIR is System32 on 32-bit Windows
;     and, through the file-system redirection of 32-bit programs, SysWOW64 on 64-bit Windows.
;   - VRXRP32.INI into the Windows folder, only when there is none: a configured file is kept.
;   - VRXRP32 into the list APIImplementations of [RP1210Support] in RP121032.INI (the file is
;     made when missing); every other entry stays as it was.
;   - the uninstaller and its entry among the installed programs.
; What it made is noted in its uninstall key, so that the uninstaller removes the INI only
; when the installer wrote it, and only its own entry from the list.
; Silent: setup.exe /S, uninstall.exe /S.

Unicode true
!include LogicLib.nsh

!ifndef VERSION | BIN | INI | OUTFILE
  !error "define VERSION, BIN, INI and OUTFILE"
!endif

!define DRIVER VRXRP32
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${DRIVER}"
!define RP1210_INI "$WINDIR\RP121032.INI"

Name "ZELCOMM ${DRIVER} RP1210A driver ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES\ZELCOMM ${DRIVER}"
RequestExecutionLevel admin
SetCompressor /SOLID lzma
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

; RemoveEntry: $0 a comma-separated list, $1 an entry. Gives $2, the list without that entry
; (the other entries exactly as they were, separators included), and $3, 1 when the list
; held it. Entries compare without surrounding blanks and without regard to case.
!macro REMOVE_ENTRY UN
Function ${UN}RemoveEntry
  Push $4  ; what is left of the list
  Push $5  ; the current entry
  Push $6  ; the current entry without blanks
  Push $7  ; position
  Push $8  ; a character
  Push $9  ; entries kept so far
  StrCpy $2 ""
  StrCpy $3 0
  StrCpy $4 $0
  StrCpy $9 0
  next_entry:
    StrCpy $7 0
    find_separator:
      StrCpy $8 $4 1 $7
      StrCmp $8 "" separator_found
      StrCmp $8 "," separator_found
      IntOp $7 $7 + 1
      Goto find_separator
    separator_found:
    StrCpy $5 $4 $7
    StrCpy $6 $5
    trim_front:
      StrCpy $8 $6 1
      StrCmp $8 " " 0 +3
        StrCpy $6 $6 "" 1
        Goto trim_front
      StrCmp $8 "$\t" 0 +3
        StrCpy $6 $6 "" 1
        Goto trim_front
    trim_back:
      StrCpy $8 $6 1 -1
      StrCmp $8 " " 0 +3
        StrCpy $6 $6 -1
        Goto trim_back
      StrCmp $8 "$\t" 0 +3
        StrCpy $6 $6 -1
        Goto trim_back
    StrCmp $6 $1 0 keep
      StrCpy $3 1
      Goto entry_done
    keep:
      StrCmp $9 0 0 +3
        StrCpy $2 $5
        Goto +2
      StrCpy $2 "$2,$5"
      IntOp $9 $9 + 1
    entry_done:
    StrCpy $8 $4 1 $7
    StrCmp $8 "" list_done
    IntOp $7 $7 + 1
    StrCpy $4 $4 "" $7
    Goto next_entry
  list_done:
  Pop $9
  Pop $8
  Pop $7
  Pop $6
  Pop $5
  Pop $4
FunctionEnd
!macroend
!insertmacro REMOVE_ENTRY ""
!insertmacro REMOVE_ENTRY "un."

Section "${DRIVER}"
  ; Driver and server side by side in the 32-bit system folder.
  SetOutPath "$SYSDIR"
  File "${BIN}\VRXRP32.dll"
  File "${BIN}\zelserv.exe"

  ; The configuration, unless the Windows folder already has one.
  ${IfNot} ${FileExists} "$WINDIR\VRXRP32.INI"
    SetOutPath "$WINDIR"
    File "/oname=VRXRP32.INI" "${INI}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedDriverIni" 1
  ${EndIf}

  ; The driver in the list of RP1210 implementations.
  ${IfNot} ${FileExists} "${RP1210_INI}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedRP1210Ini" 1
  ${EndIf}
  ReadINIStr $0 "${RP1210_INI}" "RP1210Support" "APIImplementations"
  StrCpy $1 "${DRIVER}"
  Call RemoveEntry
  ${If} $3 == 0
    ${If} $0 == ""
      StrCpy $0 "${DRIVER}"
    ${Else}
      StrCpy $0 "$0,${DRIVER}"
    ${EndIf}
    WriteINIStr "${RP1210_INI}" "RP1210Support" "APIImplementations" $0
    FlushINI "${RP1210_INI}"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "AddedRP1210Entry" 1
  ${EndIf}
  DetailPrint "RP121032.INI: APIImplementations=$0"

  ; The uninstaller and its entry among the installed programs.
  SetOutPath "$INSTDIR"
  WriteUninstaller "$INSTDIR\uninstall.exe"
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
  ; A server still running holds its file: it goes at the next start of Windows.
  Delete /REBOOTOK "$SYSDIR\VRXRP32.dll"
  Delete /REBOOTOK "$SYSDIR\zelserv.exe"

  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedDriverIni"
  ${If} $0 == 1
    Delete "$WINDIR\VRXRP32.INI"
  ${EndIf}

  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "AddedRP1210Entry"
  ${If} $0 == 1
    ReadINIStr $0 "${RP1210_INI}" "RP1210Support" "APIImplementations"
    StrCpy $1 "${DRIVER}"
    Call un.RemoveEntry
    ReadRegDWORD $4 HKLM "${UNINSTALL_KEY}" "CreatedRP1210Ini"
    ${If} $3 == 1
      ${If} $2 == ""
      ${AndIf} $4 == 1
        ; The file was ours and lists nothing else: remove it, unless something else has
        ; been written into it since.
        DeleteINIStr "${RP1210_INI}" "RP1210Support" "APIImplementations"
        FlushINI "${RP1210_INI}"
        Call un.DeleteIniWhenEmpty
      ${Else}
        WriteINIStr "${RP1210_INI}" "RP1210Support" "APIImplementations" $2
        FlushINI "${RP1210_INI}"
      ${EndIf}
    ${EndIf}
  ${EndIf}

  DeleteRegKey HKLM "${UNINSTALL_KEY}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
SectionEnd

; Deletes RP121032.INI when it holds nothing but blank lines and the [RP1210Support] header.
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
    StrCpy $7 0
  end_of_file:
  FileClose $5
  StrCmp $7 1 0 done
  Delete "${RP1210_INI}"
  done:
FunctionEnd
