; The installed program's uninstall.exe: it runs the uninstaller proper
; (uninstall-core.exe beside it) from a copy in the temporary folder,
; waits for it and returns its exit code. An uninstaller started directly
; hands over to such a copy of itself and returns at once, before anything
; is removed; a deployment tool that uninstalls and then installs or
; checks would race the copy. The setup script builds this program with
; the same ARCH, VERSION, PUBLISHER, OUTFILE and optional ICON.
;
; Exit codes: the uninstaller's (0 done, 1 cancelled, 2 failed), or 2 when
; the uninstaller could not be started.

Unicode true
!if "${ARCH}" == "x64"
  Target amd64-unicode
!else
  Target x86-unicode
!endif
SetCompressor /SOLID lzma
RequestExecutionLevel admin
ManifestDPIAware true
SilentInstall silent
Name "Tarnwick uninstall"
OutFile "${OUTFILE}"
!ifdef ICON
  Icon "${ICON}"
!endif
!include "${__FILEDIR__}/version-resource.nsh"
!insertmacro VERSION_RESOURCE "Tarnwick uninstall" "uninstall.exe"

!include FileFunc.nsh
!include LogicLib.nsh

Section
  InitPluginsDir
  ${GetParameters} $R0
  StrCpy $R1 "$PLUGINSDIR\tarnwick-uninstall.exe"
  ClearErrors
  CopyFiles /SILENT "$EXEDIR\uninstall-core.exe" "$R1"
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "Tarnwick cannot be uninstalled: $EXEDIR\uninstall-core.exe could not be copied to $PLUGINSDIR." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  ; _?= keeps the copy from copying itself once more; it takes the rest of
  ; the line, so it comes last.
  ClearErrors
  ExecWait '"$R1" $R0 _?=$EXEDIR' $R2
  ${If} ${Errors}
    MessageBox MB_ICONSTOP "Tarnwick cannot be uninstalled: $R1 could not be started." /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  SetErrorLevel $R2
  ; Done: this program and its folder are all that is left. A running
  ; program's file cannot be removed, but Windows lets it be moved to a
  ; folder of the same drive and removed at the next start of Windows.
  ; Where even that fails (Wine), it is removed in place at that start.
  ${If} $R2 == 0
  ${AndIfNot} ${FileExists} "$EXEDIR\uninstall-core.exe"
    Delete "$EXEPATH"
    ${If} ${FileExists} "$EXEPATH"
      GetTempFileName $R3
      Delete "$R3"
      ClearErrors
      Rename "$EXEPATH" "$R3"
      ${If} ${Errors}
        GetTempFileName $R3 "$EXEDIR\.."
        Delete "$R3"
        ClearErrors
        Rename "$EXEPATH" "$R3"
      ${EndIf}
      ${If} ${Errors}
        Delete /REBOOTOK "$EXEPATH"
      ${Else}
        Delete /REBOOTOK "$R3"
      ${EndIf}
    ${EndIf}
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
SectionEnd
