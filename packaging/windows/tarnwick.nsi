; The Windows setup program, one script for both builds. The build
; (cmake/Packaging.cmake) passes ARCH (x64 or x86), VERSION, PUBLISHER,
; PROGRAM (the built tarnwick.exe) and OUTFILE.
;
; The x64 setup is a 64-bit program: Program Files and the registry's 64-bit
; view. The x86 setup is a 32-bit program: on 64-bit Windows Program Files
; (x86) and the 32-bit view, where a 32-bit program's uninstall entry
; belongs.
;
; Silent use (switches as on the components page; SERVICE and TRAYATLOGON
; default to 1, PUBLICNETWORKS to 0):
;   setup.exe /S [/SERVICE=0|1] [/TRAYATLOGON=0|1] [/PUBLICNETWORKS=0|1] [/D=folder, last]
; PUBLICNETWORKS=1 lets the service's firewall rule cover the Public profile
; as well as Domain and Private; it takes effect where the setup installs
; the service (tarnwick.exe /install /publicnetworks).
;   uninstall.exe /S [/REMOVESETTINGS=1]
; The settings stay at uninstall unless asked to go, and an upgrade over an
; earlier version keeps them and the service.

Unicode true
!if "${ARCH}" == "x64"
  Target amd64-unicode
!else
  Target x86-unicode
!endif
SetCompressor /SOLID lzma
RequestExecutionLevel admin

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh
!include Sections.nsh
!include StrFunc.nsh
!include WinMessages.nsh
!include x64.nsh

${StrStr}
${UnStrStr}

!define SERVICE "TarnwickService"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarnwick"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SETTINGS_KEY "Software\Brindlecote\Tarnwick"
!define TRAY_CLASS "TarnwickMainForm"

Name "Tarnwick"
OutFile "${OUTFILE}"
!if "${ARCH}" == "x64"
  InstallDir "$PROGRAMFILES64\Tarnwick"
!else
  InstallDir "$PROGRAMFILES\Tarnwick"
!endif
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Tarnwick ${VERSION}"

Var ServiceExisted

!define MUI_ABORTWARNING
!define MUI_COMPONENTSPAGE_NODESC
!define MUI_FINISHPAGE_RUN "$INSTDIR\tarnwick.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Start the Tarnwick tray program"
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; ---- functions of both the setup and the uninstaller --------------------------

; Closes every tray program of this desktop (it holds the executable open),
; waiting up to ten seconds for each to go.
!macro CLOSE_TRAYS un
Function ${un}CloseTrays
  StrCpy $R9 0
  ${Do}
    FindWindow $R8 "${TRAY_CLASS}" ""
    ${If} $R8 == 0
    ${OrIf} $R9 >= 50
      ${Break}
    ${EndIf}
    SendMessage $R8 ${WM_CLOSE} 0 0 /TIMEOUT=5000
    Sleep 200
    IntOp $R9 $R9 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_TRAYS ""
!insertmacro CLOSE_TRAYS "un."

; Pushes 1 when the service is installed, else 0.
!macro SERVICE_EXISTS un
Function ${un}ServiceExists
  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
  Pop $R8
  Pop $R7
  ${If} $R8 == 0
    Push 1
  ${Else}
    Push 0
  ${EndIf}
FunctionEnd
!macroend
!insertmacro SERVICE_EXISTS ""
!insertmacro SERVICE_EXISTS "un."

; Stops the service and waits up to 60 seconds until it reports stopped,
; so that its executable can be replaced or removed.
!macro STOP_SERVICE un
Function ${un}StopService
  nsExec::Exec '"$SYSDIR\sc.exe" stop ${SERVICE}'
  Pop $R8
  StrCpy $R9 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE}'
    Pop $R8
    Pop $R7
    ${If} $R8 != 0
      ${Break}
    ${EndIf}
    !if "${un}" == "un."
      ${UnStrStr} $R6 $R7 "STOPPED"
    !else
      ${StrStr} $R6 $R7 "STOPPED"
    !endif
    ${If} $R6 != ""
    ${OrIf} $R9 >= 120
      ${Break}
    ${EndIf}
    Sleep 500
    IntOp $R9 $R9 + 1
  ${Loop}
FunctionEnd
!macroend
!insertmacro STOP_SERVICE ""
!insertmacro STOP_SERVICE "un."

; ---- setup --------------------------------------------------------------------

Section "Tarnwick" SecMain
  SectionIn RO
  SetShellVarContext all
  Call CloseTrays
  Call ServiceExists
  Pop $ServiceExisted
  ${If} $ServiceExisted == 1
    DetailPrint "Stopping the service"
    Call StopService
  ${EndIf}

  SetOutPath "$INSTDIR"
  File "/oname=tarnwick.exe" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\Tarnwick.lnk" "$INSTDIR\tarnwick.exe" "" "$INSTDIR\tarnwick.exe" 0

  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "Tarnwick"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\tarnwick.exe,0"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "EstimatedSize" "$0"
SectionEnd

Section "Windows service (installed and started)" SecService
  ; A service of this folder's program stays as it is (an administrator may
  ; have changed its start type or account). One of a program elsewhere
  ; (installed by hand) is registered anew by this program. The settings
  ; are not touched either way.
  ${If} $ServiceExisted == 1
    ReadRegStr $0 HKLM "System\CurrentControlSet\Services\${SERVICE}" "ImagePath"
    ${If} $0 != '"$INSTDIR\tarnwick.exe" -svc'
      DetailPrint "Registering the service for this folder"
      ExecWait '"$INSTDIR\tarnwick.exe" /uninstall /silent'
      Call PublicSwitch
      Pop $1
      ExecWait '"$INSTDIR\tarnwick.exe" /install /silent$1'
    ${EndIf}
  ${Else}
    DetailPrint "Installing the service"
    Call PublicSwitch
    Pop $1
    ExecWait '"$INSTDIR\tarnwick.exe" /install /silent$1'
  ${EndIf}
  Call ServiceExists
  Pop $0
  ${If} $0 == 1
    DetailPrint "Starting the service"
    nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
  ${Else}
    MessageBox MB_ICONEXCLAMATION "The Tarnwick service could not be installed." /SD IDOK
  ${EndIf}
SectionEnd

Section "Start the tray program at logon" SecTray
  WriteRegStr HKLM "${RUN_KEY}" "Tarnwick" '"$INSTDIR\tarnwick.exe"'
SectionEnd

; Read by the service section: the firewall rule that /install adds covers
; the Domain and Private profiles, and Public only when this is chosen.
Section /o "Firewall: allow newsreaders on public networks too" SecPublic
SectionEnd

; Pushes the switch of /install for the choice above: " /publicnetworks" or "".
Function PublicSwitch
  ${If} ${SectionIsSelected} ${SecPublic}
    Push " /publicnetworks"
  ${Else}
    Push ""
  ${EndIf}
FunctionEnd

Section "-finish"
  ${IfNot} ${SectionIsSelected} ${SecTray}
    DeleteRegValue HKLM "${RUN_KEY}" "Tarnwick"
  ${EndIf}
  ; Not chosen this time, but there before: it runs again as it did.
  ${If} $ServiceExisted == 1
  ${AndIfNot} ${SectionIsSelected} ${SecService}
    nsExec::Exec '"$SYSDIR\sc.exe" start ${SERVICE}'
    Pop $0
  ${EndIf}
SectionEnd

; /NAME=0 leaves a section out, /NAME=1 takes it.
!macro SECTION_SWITCH params name section
  ClearErrors
  ${GetOptions} "${params}" "/${name}=" $R1
  ${IfNot} ${Errors}
    ${If} $R1 == 0
      !insertmacro UnselectSection ${section}
    ${Else}
      !insertmacro SelectSection ${section}
    ${EndIf}
  ${EndIf}
!macroend

Function .onInit
!if "${ARCH}" == "x64"
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "This is the 64-bit Tarnwick. Use the 32-bit setup on this Windows." /SD IDOK
    Abort
  ${EndIf}
!endif
  StrCpy $ServiceExisted 0
  ${GetParameters} $R0
  !insertmacro SECTION_SWITCH $R0 SERVICE ${SecService}
  !insertmacro SECTION_SWITCH $R0 TRAYATLOGON ${SecTray}
  !insertmacro SECTION_SWITCH $R0 PUBLICNETWORKS ${SecPublic}
FunctionEnd

; ---- uninstaller ------------------------------------------------------------------

; The settings and window positions in the registry view chosen last.
!macro DELETE_SETTINGS
  DeleteRegKey HKLM "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKLM "Software\Brindlecote"
  DeleteRegKey HKCU "${SETTINGS_KEY}"
  DeleteRegKey /ifempty HKCU "Software\Brindlecote"
!macroend

Section "Uninstall"
  SetShellVarContext all
  Call un.CloseTrays
  Call un.ServiceExists
  Pop $0
  ${If} $0 == 1
    DetailPrint "Stopping and removing the service"
    Call un.StopService
    ; Also removes the event sources and the firewall rule.
    ExecWait '"$INSTDIR\tarnwick.exe" /uninstall /silent'
  ${EndIf}

  Delete "$INSTDIR\tarnwick.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tarnwick.lnk"
  DeleteRegValue HKLM "${RUN_KEY}" "Tarnwick"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVESETTINGS=" $R1
  ${If} ${Errors}
    StrCpy $R1 0
    ${If} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove Tarnwick's settings and connection logs too?" /SD IDNO IDYES`
      StrCpy $R1 1
    ${EndIf}
  ${EndIf}
  ${If} $R1 == 1
    DetailPrint "Removing the settings"
    ; Both registry views: the builds of every version are covered.
    SetRegView 32
    !insertmacro DELETE_SETTINGS
!if "${ARCH}" == "x64"
    SetRegView 64
    !insertmacro DELETE_SETTINGS
!else
    ${If} ${RunningX64}
      SetRegView 64
      !insertmacro DELETE_SETTINGS
    ${EndIf}
!endif
    SetRegView default
    RMDir /r "$APPDATA\Brindlecote\Tarnwick"
    RMDir "$APPDATA\Brindlecote"
  ${EndIf}
SectionEnd
