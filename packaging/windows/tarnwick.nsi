; The Windows setup program, one script for both builds. The build
; (cmake/Packaging.cmake) passes ARCH (x64 or x86), VERSION, PUBLISHER,
; PROGRAM (the built tarnwick.exe), OUTFILE and ICON (the program's icon,
; optional: NSIS's own without it).
;
; The x64 setup is a 64-bit program: Program Files and the registry's 64-bit
; view. The x86 setup is a 32-bit program: on 64-bit Windows Program Files
; (x86) and the 32-bit view, where a 32-bit program's uninstall entry
; belongs. On 64-bit Windows one of the two is installed at a time.
;
; Silent use (switches as on the components page; on a fresh install
; SERVICE and TRAYATLOGON default to 1, PUBLICNETWORKS to 0; over an
; installed version they default to what is installed):
;   setup.exe /S [/SERVICE=0|1] [/TRAYATLOGON=0|1] [/PUBLICNETWORKS=0|1]
;             [/ALLOWDOWNGRADE] [/D=folder, last]
; PUBLICNETWORKS=1 lets the service's firewall rule cover the Public profile
; as well as Domain and Private; it takes effect where the setup installs
; the service (tarnwick.exe /install /publicnetworks). SERVICE=0 over an
; installed service removes it.
;   uninstall.exe /S [/REMOVESETTINGS=1]
; The same or an earlier installed version is upgraded in place: its
; folder, settings and service are kept and the service runs the new
; program. A later one is refused (exit code 2) unless /ALLOWDOWNGRADE is
; given. A fresh install sets StandardReplies=1, so that every newsreader
; works as shipped; the settings stay at uninstall unless asked to go.
; uninstall.exe waits for the uninstall to finish (uninstall-wait.nsi).
;
; Exit codes: 0 installed, 1 cancelled, 2 refused or failed.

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
!include WordFunc.nsh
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
ManifestDPIAware true
!include "${__FILEDIR__}/version-resource.nsh"
!insertmacro VERSION_RESOURCE "Tarnwick ${VERSION} setup" "tarnwick-${VERSION}-${ARCH}-setup.exe"
!ifdef ICON
  !define MUI_ICON "${ICON}"
  !define MUI_UNICON "${ICON}"
!endif
!if "${ARCH}" == "x64"
  InstallDir "$PROGRAMFILES64\Tarnwick"
!else
  InstallDir "$PROGRAMFILES\Tarnwick"
!endif
InstallDirRegKey HKLM "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "Tarnwick ${VERSION}"

Var ServiceExisted
; The version installed in this registry view before, empty on a fresh install.
Var InstalledVersion
Var WelcomeText
Var RemoveSettings

!define MUI_ABORTWARNING
!define MUI_WELCOMEPAGE_TITLE "Tarnwick ${VERSION}"
!define MUI_WELCOMEPAGE_TEXT "$WelcomeText"
!insertmacro MUI_PAGE_WELCOME
!insertmacro MUI_PAGE_LICENSE "${__FILEDIR__}/../../LICENSE"
!insertmacro MUI_PAGE_COMPONENTS
!define MUI_PAGE_CUSTOMFUNCTION_PRE SkipDirectoryOnUpgrade
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
; The tray starts with the user's own rights, not the setup's: an elevated
; tray would not hear a later normal start or Explorer's restart.
!define MUI_FINISHPAGE_RUN
!define MUI_FINISHPAGE_RUN_TEXT "&Start the Tarnwick tray program"
!define MUI_FINISHPAGE_RUN_FUNCTION StartTrayUnelevated
!define MUI_FINISHPAGE_LINK "Read the manual (README.txt in the program's folder)"
!define MUI_FINISHPAGE_LINK_LOCATION "$INSTDIR\README.txt"
!insertmacro MUI_PAGE_FINISH
; The settings question comes before anything is removed.
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE un.AskRemoveSettings
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

; The uninstall program that waits for the uninstaller, built along.
!tempfile UNINSTALL_WAIT
!ifdef ICON
  !define UNINSTALL_WAIT_ICON '"-DICON=${ICON}"'
!else
  !define UNINSTALL_WAIT_ICON ""
!endif
!system 'makensis -V1 -NOCD "-DARCH=${ARCH}" "-DVERSION=${VERSION}" "-DPUBLISHER=${PUBLISHER}" ${UNINSTALL_WAIT_ICON} "-DOUTFILE=${UNINSTALL_WAIT}" "${__FILEDIR__}/uninstall-wait.nsi"' = 0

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
  File "/oname=README.txt" "${__FILEDIR__}/../../README.md"
  File "/oname=LICENSE.txt" "${__FILEDIR__}/../../LICENSE"
  File "/oname=uninstall.exe" "${UNINSTALL_WAIT}"
  !delfile "${UNINSTALL_WAIT}"
  WriteUninstaller "$INSTDIR\uninstall-core.exe"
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

  ; A fresh install answers with the standard replies every newsreader
  ; expects; the program's own default stays the short dialogue, and an
  ; upgrade, or a machine that ran the program before, keeps what it has.
  ; Both builds keep their settings in the registry's 32-bit view.
  ${If} $InstalledVersion == ""
  ${AndIf} $ServiceExisted == 0
    SetRegView 32
    ClearErrors
    ReadRegStr $0 HKLM "${SETTINGS_KEY}\Settings" "StandardReplies"
    ${If} ${Errors}
    ${AndIf} $0 == ""
      DetailPrint "Setting StandardReplies=1"
      WriteRegStr HKLM "${SETTINGS_KEY}\Settings" "StandardReplies" "1"
    ${EndIf}
    SetRegView default
  ${EndIf}
SectionEnd

Section "Windows &service (installed and started)" SecService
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

Section "Start the &tray program at logon" SecTray
  WriteRegStr HKLM "${RUN_KEY}" "Tarnwick" '"$INSTDIR\tarnwick.exe"'
SectionEnd

; Read by the service section: the firewall rule that /install adds covers
; the Domain and Private profiles, and Public only when this is chosen.
Section /o "&Firewall: allow newsreaders on public networks too" SecPublic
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
  ; Not chosen this time, but there before: the service goes (the
  ; components page says so); the settings stay.
  ${If} $ServiceExisted == 1
  ${AndIfNot} ${SectionIsSelected} ${SecService}
    DetailPrint "Removing the service"
    ExecWait '"$INSTDIR\tarnwick.exe" /uninstall /silent'
  ${EndIf}
SectionEnd

LangString DESC_SecMain ${LANG_ENGLISH} "The program: the tray program, the Start-menu shortcut and the manual."
LangString DESC_SecService ${LANG_ENGLISH} "Installs the Windows service and starts it, so that newsreaders are served without anyone logged on. Where the service is installed already, leaving this unchecked stops and removes it (the settings stay)."
LangString DESC_SecTray ${LANG_ENGLISH} "Starts the tray program when anyone logs on, to change the settings and see the service."
LangString DESC_SecPublic ${LANG_ENGLISH} "The service's firewall rule covers networks Windows counts as Public (a cafe's, a hotel's) as well as Domain and Private ones."
!insertmacro MUI_FUNCTION_DESCRIPTION_BEGIN
  !insertmacro MUI_DESCRIPTION_TEXT ${SecMain} $(DESC_SecMain)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecService} $(DESC_SecService)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecTray} $(DESC_SecTray)
  !insertmacro MUI_DESCRIPTION_TEXT ${SecPublic} $(DESC_SecPublic)
!insertmacro MUI_FUNCTION_DESCRIPTION_END

; The folder of an installed version is kept.
Function SkipDirectoryOnUpgrade
  ${If} $InstalledVersion != ""
    Abort
  ${EndIf}
FunctionEnd

; Explorer starts the program with the rights of the user it runs for.
Function StartTrayUnelevated
  Exec '"$WINDIR\explorer.exe" "$INSTDIR\tarnwick.exe"'
FunctionEnd

; Ends the setup with a message and exit code 2.
!macro REFUSE text
  MessageBox MB_ICONSTOP "${text}" /SD IDOK
  SetErrorLevel 2
  Quit
!macroend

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

  ; On 64-bit Windows one build at a time: the other one's uninstall entry
  ; is in the other registry view.
  StrCpy $R4 ""
!if "${ARCH}" == "x64"
  SetRegView 32
  StrCpy $R2 "32-bit"
  StrCpy $R3 "x86"
  ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $R5 HKLM "${UNINSTALL_KEY}" "InstallLocation"
!else
  ${If} ${RunningX64}
    SetRegView 64
    StrCpy $R2 "64-bit"
    StrCpy $R3 "x64"
    ReadRegStr $R4 HKLM "${UNINSTALL_KEY}" "DisplayVersion"
    ReadRegStr $R5 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ${EndIf}
!endif
  SetRegView default
  ${If} $R4 != ""
    !insertmacro REFUSE "The $R2 Tarnwick $R4 is installed in $R5. Use the $R3 setup (tarnwick-${VERSION}-$R3-setup.exe) to upgrade it, or uninstall it first."
  ${EndIf}

  ; An installed version: the same or an earlier one is upgraded in its
  ; folder, a later one only with /ALLOWDOWNGRADE.
  ReadRegStr $InstalledVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ${If} $InstalledVersion != ""
    ${VersionCompare} $InstalledVersion ${VERSION} $R2
    ClearErrors
    ${GetOptions} $R0 "/ALLOWDOWNGRADE" $R3
    ${If} $R2 == 1
    ${AndIf} ${Errors}
      !insertmacro REFUSE "Tarnwick $InstalledVersion is installed, a later version than this setup's ${VERSION}. Uninstall it first, or run this setup with /ALLOWDOWNGRADE to install ${VERSION} over it."
    ${EndIf}
    ReadRegStr $R3 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $R3 != ""
      StrCpy $INSTDIR $R3
    ${EndIf}
    StrCpy $WelcomeText "Tarnwick $InstalledVersion is installed in $INSTDIR. This setup replaces it with ${VERSION} in the same folder; the settings are kept, and the service, if installed, runs the new program.$\r$\n$\r$\nClick Next to continue."
    ; The components as installed, unless a switch says otherwise.
    Call ServiceExists
    Pop $R3
    ${If} $R3 == 0
      !insertmacro UnselectSection ${SecService}
    ${EndIf}
    ReadRegStr $R3 HKLM "${RUN_KEY}" "Tarnwick"
    ${If} $R3 == ""
      !insertmacro UnselectSection ${SecTray}
    ${EndIf}
  ${Else}
    StrCpy $WelcomeText "This installs Tarnwick ${VERSION}, the news proxy that passes each newsreader's login on to the news server it names.$\r$\n$\r$\nThe manual comes with it (README.txt in the program's folder).$\r$\n$\r$\nClick Next to continue."
  ${EndIf}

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

; /REMOVESETTINGS=0|1, or asked on the confirmation page.
Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${un.GetOptions} $R0 "/REMOVESETTINGS=" $RemoveSettings
  ${If} ${Errors}
    StrCpy $RemoveSettings ""
  ${EndIf}
FunctionEnd

Function un.AskRemoveSettings
  ${If} $RemoveSettings == ""
    StrCpy $RemoveSettings 0
    ${If} ${Cmd} `MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "Remove Tarnwick's settings and connection logs too?" IDYES`
      StrCpy $RemoveSettings 1
    ${EndIf}
  ${EndIf}
FunctionEnd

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
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\uninstall-core.exe"
  ; Removed here where Windows lets it go; otherwise it removes itself
  ; once this uninstaller has returned to it.
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Tarnwick.lnk"
  DeleteRegValue HKLM "${RUN_KEY}" "Tarnwick"
  DeleteRegKey HKLM "${UNINSTALL_KEY}"

  ${If} $RemoveSettings == 1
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
