; The Windows installer: zorv-desktop-<version>-setup.exe, in Simplified Chinese or English (the
; system's UI language decides). It installs the program and its resources\ folder for the current
; user (%LOCALAPPDATA%\Programs\Zorv, uninstall entry under HKCU, no administrator rights) or, when
; the user chooses it or passes /ALLUSERS, for every user of the machine (Program Files, HKLM,
; elevated). It provisions the WebView2 runtime when it is missing, ends the install folder's
; running programs before replacing or removing them, and keeps the user's configuration and web
; data on uninstall unless asked to remove them. Explorer offers the program on files and folders:
; a "Zorv" shortcut in the installing user's Send To folder, and a verb of the install's mode
; (HKCU or HKLM) in the menu of every file and folder.
;   makensis -DVERSION=<x.y.z> -DBUILD=<build folder> -DPROGRAM=<zorv-desktop.exe>
;            -DHELPER=<setup_helper.exe> -DNOTICES=<THIRD-PARTY-NOTICES.txt>
;            [-DCOMPANION=<zorv.exe>] -DOUTPUT=<setup.exe>
;            [-DSIGN=<signing command>] [-DWEBVIEW2_BOOTSTRAPPER_URL=<url>] installer.nsi
; With SIGN, the uninstaller and the installer are each signed by `SIGN file`. Without COMPANION,
; resources\ is left empty, to be filled when the program is deployed. TEST_ACCOUNT_TYPES (test
; builds only) lets the environment say whether the user is an administrator (see AccountType).
; Silent: /S, /ALLUSERS or /CURRENTUSER, /DESKTOPSHORTCUT, /D=<folder> (last); the uninstaller:
; /S, /REMOVEDATA.
;
; (makensis works in the folder of this script, where it finds the files it includes.)
; Earlier installs are found through their uninstall entries; which mode setup takes and which
; earlier install it removes is in installer_plan.nsh, how the uninstaller finds its mode and
; works in uninstaller.nsh. Every text is in installer_strings.nsh.
; Exit codes, Windows Installer's where one fits: 0 done; 1 cancelled; 5 no administrator rights;
; 145 the folder holds another program's files; 350 a restart is needed first (an earlier
; uninstall's files wait for it, and that cannot be cancelled: nothing is changed); 1603 failed
; (a step could not be done: nothing more is changed); 1638 a newer version is installed; 3010
; done, files in use are removed at the next restart.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
!include TextFunc.nsh
!include nsDialogs.nsh

!define PRODUCT "Zorv"
!define PACKAGE "zorv-desktop"
!define PUBLISHER "zorv"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PACKAGE}"
!define RUNONCE_KEY "Software\Microsoft\Windows\CurrentVersion\RunOnce"
; Explorer's verb on every file and on every folder, which starts the program with the item's path.
!define FILE_VERB_KEY "Software\Classes\*\shell\app.zorv.desktop"
!define FOLDER_VERB_KEY "Software\Classes\Directory\shell\app.zorv.desktop"
; What the install folder records of the install: its mode and version.
!define INSTALL_RECORD "install.ini"
; Given to the elevated copy of the installer or uninstaller, so that it never starts another.
!define ELEVATED "/ELEVATED"
!define EXIT_NO_RIGHTS 5          ; ERROR_ACCESS_DENIED
!define EXIT_FOREIGN_FOLDER 145   ; ERROR_DIR_NOT_EMPTY
!define EXIT_RESTART_FIRST 350    ; ERROR_FAIL_NOACTION_REBOOT
!define EXIT_FAILED 1603          ; ERROR_INSTALL_FAILURE
!define EXIT_NEWER_INSTALLED 1638 ; ERROR_PRODUCT_VERSION
!define EXIT_RESTART_NEEDED 3010  ; ERROR_SUCCESS_REBOOT_REQUIRED
!ifndef WEBVIEW2_BOOTSTRAPPER_URL
  ; Microsoft's published address of the Evergreen WebView2 bootstrapper.
  !define WEBVIEW2_BOOTSTRAPPER_URL "https://go.microsoft.com/fwlink/p/?LinkId=2124703"
!endif

Name "${PRODUCT}"
OutFile "${OUTPUT}"
!ifdef SIGN
  ; Signed as makensis writes them: the uninstaller the installer carries, then the installer.
  !uninstfinalize '"${SIGN}" "%1"' = 0
  !finalize '"${SIGN}" "%1"' = 0
!endif
; No InstallDir: $INSTDIR is empty at .onInit unless /D= gave a folder.
RequestExecutionLevel user
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} ${VERSION} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${BUILD}\generated\zorv.ico"
!define MUI_UNICON "${BUILD}\generated\zorv.ico"
!define MUI_ABORTWARNING

Var AllUsers       ; 1: for every user of the machine
Var ModeAsked      ; 1: the mode was asked for (an option, or the other choice on the mode page)
Var Helper         ; the setup helper's path
Var ModeRadio      ; the "every user" choice on the mode page
Var Elevated       ; 1: this is the copy started elevated
Var FolderGiven    ; 1: /D= named the folder
Var MachineFolder  ; an earlier install for every user (HKLM entry): its folder and version
Var MachineVersion
Var UserFolder     ; an earlier install for the current user (HKCU entry): its folder and version
Var UserVersion
Var RemoveMachine  ; 1: the earlier install for every user is removed before installing
Var RemoveUser     ; 1: the earlier install for the current user is removed before installing
Var RemoveData     ; uninstall: 1 removes the configuration and the web view's data
Var RemoveDataBox
Var Unremoved      ; uninstall: what could neither be removed nor scheduled for the next restart
Var Scheduled      ; uninstall: what is removed at the next restart
Var InPlace        ; uninstall: the process id of the uninstaller run in place, which waits
Var Delegate       ; uninstall: 1 when the install folder's own uninstaller does the work elevated

Page custom InstallModePage InstallModeLeave
!define MUI_PAGE_CUSTOMFUNCTION_LEAVE DirectoryLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.RemoveDataPage un.RemoveDataLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

!include "installer_strings.nsh"
!include "installer_common.nsh"
!include "installer_plan.nsh"
!include "installer_webview2.nsh"

; ---- installer ----

; An earlier uninstall's files in use wait for the next restart to be deleted: those inside the
; install folder are cancelled before anything is written there, or the restart would delete the
; new install. When they cannot be (no administrator rights), nothing is changed.
Function KeepFromPendingDeletions
  ${RunHelper} 'unschedule "$INSTDIR"'
  ${If} $1 == "error"
    ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
  ${ElseIf} $1 <> 0
    DetailPrint $0
    ${Fail} "$(RestartFirst)" ${EXIT_RESTART_FIRST}
  ${EndIf}
FunctionEnd

; Explorer's verb under KEY of the install's mode: its text in the installer's language, the
; program's icon, and the selected item's path, quoted, on the program's command line. Explorer
; starts one program per selected item; "Player" offers the verb for a selection of any size
; (by default, only up to 15 items).
!macro WriteShareVerb key
  WriteRegStr SHCTX "${key}" "" "$(ShareVerb)"
  WriteRegStr SHCTX "${key}" "Icon" "$INSTDIR\${PACKAGE}.exe"
  WriteRegStr SHCTX "${key}" "MultiSelectModel" "Player"
  WriteRegStr SHCTX "${key}\command" "" '"$INSTDIR\${PACKAGE}.exe" "%1"'
!macroend

Section "$(ProgramSection)" ProgramFiles
  SectionIn RO
  !insertmacro ApplyInstallMode
  Call KeepFromPendingDeletions
  Call EndRunningPrograms
  Call RemoveEarlierInstalls
  Call ProvisionWebView2
  CreateDirectory "$INSTDIR"
  ${If} $AllUsers = 1
    ; Elevated uninstalls run from this folder: only administrators may change it, wherever it is.
    ${RunHelper} 'protect "$INSTDIR"'
    ${If} $1 != "0"
      ${Fail} "$(CannotProtect)" ${EXIT_FAILED}
    ${EndIf}
  ${EndIf}
  SetOutPath "$INSTDIR"
  File "/oname=${PACKAGE}.exe" "${PROGRAM}"
  ; The licences of the code linked into the program, which they ask to ship with it.
  File "/oname=THIRD-PARTY-NOTICES.txt" "${NOTICES}"
  CreateDirectory "$INSTDIR\resources"
  !ifdef COMPANION
    SetOutPath "$INSTDIR\resources"
    File "/oname=zorv.exe" "${COMPANION}"
    SetOutPath "$INSTDIR"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  WriteINIStr "$INSTDIR\${INSTALL_RECORD}" "Install" "AllUsers" $AllUsers
  WriteINIStr "$INSTDIR\${INSTALL_RECORD}" "Install" "Version" "${VERSION}"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PACKAGE}.exe"
  ; Send To has no folder for every user: the installing user's, in either mode.
  CreateShortcut "$SENDTO\${PRODUCT}.lnk" "$INSTDIR\${PACKAGE}.exe"
  !insertmacro WriteShareVerb "${FILE_VERB_KEY}"
  !insertmacro WriteShareVerb "${FOLDER_VERB_KEY}"
  !insertmacro NotifyShell

  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PACKAGE}.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  ; Run in place, the uninstaller ends with the exit code of its work (see un.onInit).
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe" _?=$INSTDIR'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S _?=$INSTDIR'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $1
  ; An uninstall waiting for a restart would otherwise remove this entry at the next sign-in.
  DeleteRegValue SHCTX "${RUNONCE_KEY}" "${PACKAGE}-uninstall"
SectionEnd

Section /o "$(DesktopSection)" DesktopShortcut
  !insertmacro ApplyInstallMode
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PACKAGE}.exe"
SectionEnd

Function .onInit
  SetRegView 64
  !insertmacro ChooseLanguage
  ${Option} $Elevated "${ELEVATED}"
  ${Option} $0 "/DESKTOPSHORTCUT"
  ${If} $0 = 1
    SectionSetFlags ${DesktopShortcut} ${SF_SELECTED}
  ${EndIf}
  InitPluginsDir
  StrCpy $Helper "$PLUGINSDIR\setup_helper.exe"
  Call ExtractHelper
  StrCpy $FolderGiven 0
  ${If} $INSTDIR != ""
    StrCpy $FolderGiven 1
  ${EndIf}
  Call FindEarlierInstalls
  Call ChooseInstallMode
  Call ApplyInstallFolder
  ; Checked before any elevation: the current user's install is known only to this part.
  ${If} ${Silent}
    Call CheckPlan
    ${If} $0 <> 1
      SetErrorLevel $1
      Quit
    ${EndIf}
  ${ElseIf} $AllUsers = 1
    Call AccountType
    ${If} $0 != "Admin"
      Call CheckInstalls
      ${If} $0 <> 1
        SetErrorLevel $1
        Quit
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $AllUsers = 1
    Call ElevateForAllUsers
  ${EndIf}
FunctionEnd

!include "uninstaller.nsh"
