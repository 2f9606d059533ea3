; The Windows installer: zorv-desktop-<version>-setup.exe, in Simplified Chinese or English (the
; system's UI language decides). It installs the program and its resources\ folder for the current
; user (%LOCALAPPDATA%\Programs\Zorv, uninstall entry under HKCU, no administrator rights) or, when
; the user chooses it or passes /ALLUSERS, for every user of the machine (Program Files, HKLM,
; elevated). It provisions the WebView2 runtime when it is missing, ends the install folder's
; running programs before replacing or removing them, and keeps the user's configuration and web
; data on uninstall unless asked to remove them.
;   makensis -DVERSION=<x.y.z> -DBUILD=<build folder> -DPROGRAM=<zorv-desktop.exe>
;            -DHELPER=<setup_helper.exe> [-DCOMPANION=<zorv.exe>] -DOUTPUT=<setup.exe>
;            [-DSIGN=<signing command>] [-DWEBVIEW2_BOOTSTRAPPER_URL=<url>] installer.nsi
; With SIGN, the uninstaller and the installer are each signed by `SIGN file`. Without COMPANION,
; resources\ is left empty, to be filled when the program is deployed.
; Silent: /S, /D=<folder> (last), /ALLUSERS, /DESKTOPSHORTCUT; the uninstaller: /S, /REMOVEDATA.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include nsDialogs.nsh

!define PRODUCT "Zorv"
!define PACKAGE "zorv-desktop"
!define PUBLISHER "zorv"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PACKAGE}"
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
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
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
Var ModeRadio      ; the "every user" choice on the mode page
Var RemoveData     ; uninstall: 1 removes the configuration and the web view's data
Var RemoveDataBox

Page custom InstallModePage InstallModeLeave
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
UninstPage custom un.RemoveDataPage un.RemoveDataLeave
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "SimpChinese"
!insertmacro MUI_LANGUAGE "English"

LangString ModeTitle ${LANG_SIMPCHINESE} "安装方式"
LangString ModeTitle ${LANG_ENGLISH} "Installation type"
LangString ModeSubtitle ${LANG_SIMPCHINESE} "选择为谁安装 ${PRODUCT}。"
LangString ModeSubtitle ${LANG_ENGLISH} "Choose who ${PRODUCT} is installed for."
LangString ModeCurrentUser ${LANG_SIMPCHINESE} "仅为我安装（推荐，不需要管理员权限）"
LangString ModeCurrentUser ${LANG_ENGLISH} "Only for me (recommended, no administrator rights needed)"
LangString ModeAllUsers ${LANG_SIMPCHINESE} "为这台电脑的所有用户安装（需要管理员权限）"
LangString ModeAllUsers ${LANG_ENGLISH} "For every user of this computer (needs administrator rights)"
LangString ElevationRefused ${LANG_SIMPCHINESE} "没有获得管理员权限，无法为所有用户安装。"
LangString ElevationRefused ${LANG_ENGLISH} "Without administrator rights ${PRODUCT} cannot be installed for every user."
LangString ProgramSection ${LANG_SIMPCHINESE} "${PRODUCT}（必需）"
LangString ProgramSection ${LANG_ENGLISH} "${PRODUCT} (required)"
LangString DesktopSection ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString DesktopSection ${LANG_ENGLISH} "Desktop shortcut"
LangString RunningPrograms ${LANG_SIMPCHINESE} "${PRODUCT} 正在运行：$\r$\n$\r$\n$0$\r$\n点击“确定”结束它们并继续，点击“取消”退出。"
LangString RunningPrograms ${LANG_ENGLISH} "${PRODUCT} is running:$\r$\n$\r$\n$0$\r$\nClick OK to end it and go on, or Cancel to stop."
LangString CannotEnd ${LANG_SIMPCHINESE} "无法结束正在运行的 ${PRODUCT}，请先关闭它再试。"
LangString CannotEnd ${LANG_ENGLISH} "The running ${PRODUCT} could not be ended. Close it and try again."
LangString FetchingWebView2 ${LANG_SIMPCHINESE} "正在下载并安装 Microsoft Edge WebView2 运行时……"
LangString FetchingWebView2 ${LANG_ENGLISH} "Downloading and installing the Microsoft Edge WebView2 Runtime..."
LangString WebView2Failed ${LANG_SIMPCHINESE} "未能安装 Microsoft Edge WebView2 运行时（可能没有连接网络）。${PRODUCT} 需要它才能运行：请从 https://developer.microsoft.com/microsoft-edge/webview2/ 安装常青版运行时。"
LangString WebView2Failed ${LANG_ENGLISH} "The Microsoft Edge WebView2 Runtime could not be installed (perhaps there is no connection). ${PRODUCT} needs it to run: install the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/."
LangString RemoveDataText ${LANG_SIMPCHINESE} "同时删除我的 ${PRODUCT} 配置和网页数据"
LangString RemoveDataText ${LANG_ENGLISH} "Also remove my ${PRODUCT} configuration and web data"
LangString RemoveDataTitle ${LANG_SIMPCHINESE} "你的数据"
LangString RemoveDataTitle ${LANG_ENGLISH} "Your data"
LangString RemoveDataSubtitle ${LANG_SIMPCHINESE} "默认保留你的配置，以后重新安装时仍可使用。"
LangString RemoveDataSubtitle ${LANG_ENGLISH} "Your configuration is kept unless you choose otherwise, for a later install."

; ---- choices shared by the installer and the uninstaller ----

; The system's UI language: Chinese gets the Chinese texts, every other language English.
!macro ChooseLanguage
  System::Call 'kernel32::GetUserDefaultUILanguage() i .r0'
  IntOp $0 $0 & 0x3FF
  ${If} $0 = 0x04
    StrCpy $LANGUAGE ${LANG_SIMPCHINESE}
  ${Else}
    StrCpy $LANGUAGE ${LANG_ENGLISH}
  ${EndIf}
!macroend

; Where shortcuts and the uninstall entry go: the current user's, or the machine's.
!macro ApplyInstallMode
  ${If} $AllUsers = 1
    SetShellVarContext all
  ${Else}
    SetShellVarContext current
  ${EndIf}
!macroend

; Ends the running programs of the install folder after asking (silent: without asking); aborts
; when the user cancels or they cannot be ended.
!macro EndRunningPrograms un
  Function ${un}EndRunningPrograms
    InitPluginsDir
    File "/oname=$PLUGINSDIR\setup_helper.exe" "${HELPER}"
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" running "$INSTDIR"'
    Pop $1
    Pop $0
    ${If} $1 = 0
      Return
    ${EndIf}
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(RunningPrograms)" /SD IDOK IDOK end
    Quit
    end:
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" end "$INSTDIR"'
    Pop $1
    Pop $0
    ${If} $1 <> 0
      MessageBox MB_OK|MB_ICONSTOP "$(CannotEnd)" /SD IDOK
      Quit
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro EndRunningPrograms ""
!insertmacro EndRunningPrograms "un."

; ---- installer ----

; A per-machine install needs administrator rights: without them the installer starts itself
; again elevated with the same arguments and ends.
Function ElevateForAllUsers
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 == "Admin"
    Return
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${If} ${Errors}
    StrCpy $R0 "$R0 /ALLUSERS"
  ${EndIf}
  ClearErrors
  ExecShellWait "runas" "$EXEPATH" "$R0"
  ${If} ${Errors}
    MessageBox MB_OK|MB_ICONSTOP "$(ElevationRefused)" /SD IDOK
    SetErrorLevel 5
  ${EndIf}
  Quit
FunctionEnd

; The folder for the chosen mode: the one of an earlier install of that mode, else the mode's
; default; a folder given with /D= stays.
Function ApplyInstallFolder
  SetShellVarContext current
  StrCpy $1 "$LOCALAPPDATA\Programs\${PRODUCT}"  ; the current user's, whatever the mode
  !insertmacro ApplyInstallMode
  ReadRegStr $0 SHCTX "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $INSTDIR == $1
  ${OrIf} $INSTDIR == "$PROGRAMFILES64\${PRODUCT}"
    ${If} $0 != ""
      StrCpy $INSTDIR $0
    ${ElseIf} $AllUsers = 1
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${Else}
      StrCpy $INSTDIR $1
    ${EndIf}
  ${EndIf}
FunctionEnd

Function InstallModePage
  !insertmacro MUI_HEADER_TEXT "$(ModeTitle)" "$(ModeSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateRadioButton} 0 10u 100% 12u "$(ModeCurrentUser)"
  Pop $1
  ${NSD_CreateRadioButton} 0 30u 100% 12u "$(ModeAllUsers)"
  Pop $ModeRadio
  ${If} $AllUsers = 1
    ${NSD_Check} $ModeRadio
  ${Else}
    ${NSD_Check} $1
  ${EndIf}
  nsDialogs::Show
FunctionEnd

Function InstallModeLeave
  ${NSD_GetState} $ModeRadio $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $AllUsers 1
    Call ElevateForAllUsers
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call ApplyInstallFolder
FunctionEnd

; ---- the WebView2 runtime ----

LangString BootstrapperNotTrusted ${LANG_SIMPCHINESE} "下载的 Microsoft Edge WebView2 安装程序没有 Microsoft 的有效签名，未运行它。${PRODUCT} 需要 WebView2 运行时才能运行：请从 https://developer.microsoft.com/microsoft-edge/webview2/ 安装常青版运行时。"
LangString BootstrapperNotTrusted ${LANG_ENGLISH} "The downloaded Microsoft Edge WebView2 installer does not carry a valid signature of Microsoft, so it was not run. ${PRODUCT} needs the WebView2 Runtime to run: install the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/."
LangString HelperFailed ${LANG_SIMPCHINESE} "安装程序的辅助程序 setup_helper.exe 无法运行，未能安装 Microsoft Edge WebView2 运行时。${PRODUCT} 需要它才能运行：请从 https://developer.microsoft.com/microsoft-edge/webview2/ 安装常青版运行时。"
LangString HelperFailed ${LANG_ENGLISH} "Setup's helper program (setup_helper.exe) could not run, so the Microsoft Edge WebView2 Runtime was not installed. ${PRODUCT} needs it to run: install the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/."

; Whether the WebView2 runtime is installed, asked of the setup helper, which is built from the
; program's own rule: $0 is 1 when it is, 0 when not or when the helper cannot run. A per-machine
; install counts only a runtime installed for the whole machine, which every user can start.
Function HasWebView2Runtime
  ${If} $AllUsers = 1
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" webview2 machine'
  ${Else}
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" webview2'
  ${EndIf}
  Pop $0
  Pop $1
  ; nsExec's "error" (the helper did not start) is text that a numeric comparison takes as 0.
  ${If} $0 == "error"
    StrCpy $0 0
  ${ElseIf} $0 == "0"
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
FunctionEnd

; Installs the Evergreen WebView2 runtime when it is missing: Microsoft's bootstrapper is
; downloaded, and run only when Windows accepts its signature and the signer is Microsoft. It
; installs for the whole machine when elevated, as a per-machine install is, and for the current
; user otherwise. Whatever fails is told, and the install goes on without the runtime.
Function ProvisionWebView2
  InitPluginsDir
  ${IfNot} ${FileExists} "$PLUGINSDIR\setup_helper.exe"
    File "/oname=$PLUGINSDIR\setup_helper.exe" "${HELPER}"
  ${EndIf}
  Call HasWebView2Runtime
  ${If} $0 = 1
    Return
  ${EndIf}
  DetailPrint "$(FetchingWebView2)"
  StrCpy $2 "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"
  nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" fetch "${WEBVIEW2_BOOTSTRAPPER_URL}" "$2"'
  Pop $1
  Pop $0
  ${If} $1 == "error"
    StrCpy $3 "$(HelperFailed)"
    Goto failed
  ${ElseIf} $1 != "0"
    StrCpy $3 "$(WebView2Failed)"
    Goto failed
  ${EndIf}
  nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" verify "$2"'
  Pop $1
  Pop $0
  ${If} $1 == "error"
    StrCpy $3 "$(HelperFailed)"
    Goto failed
  ${ElseIf} $1 != "0"
    DetailPrint "$2: $0"
    StrCpy $3 "$(BootstrapperNotTrusted)"
    Goto failed
  ${EndIf}
  ExecWait '"$2" /silent /install' $1
  Call HasWebView2Runtime
  ${If} $0 = 1
    Return
  ${EndIf}
  StrCpy $3 "$(WebView2Failed)"
  failed:
  Delete "$2"
  DetailPrint "$3"
  MessageBox MB_OK|MB_ICONEXCLAMATION "$3" /SD IDOK
FunctionEnd

Section "$(ProgramSection)" ProgramFiles
  SectionIn RO
  !insertmacro ApplyInstallMode
  Call EndRunningPrograms
  Call ProvisionWebView2
  SetOutPath "$INSTDIR"
  File "/oname=${PACKAGE}.exe" "${PROGRAM}"
  CreateDirectory "$INSTDIR\resources"
  !ifdef COMPANION
    SetOutPath "$INSTDIR\resources"
    File "/oname=zorv.exe" "${COMPANION}"
    SetOutPath "$INSTDIR"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"
  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\${PACKAGE}.exe"

  ${If} $AllUsers = 1
    StrCpy $0 " /ALLUSERS"
  ${Else}
    StrCpy $0 ""
  ${EndIf}
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${PACKAGE}.exe"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"$0'
  WriteRegStr SHCTX "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe"$0 /S'
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $1 $2 $3
  WriteRegDWORD SHCTX "${UNINSTALL_KEY}" "EstimatedSize" $1
SectionEnd

Section /o "$(DesktopSection)" DesktopShortcut
  !insertmacro ApplyInstallMode
  CreateShortcut "$DESKTOP\${PRODUCT}.lnk" "$INSTDIR\${PACKAGE}.exe"
SectionEnd

Function .onInit
  SetRegView 64
  !insertmacro ChooseLanguage
  ${GetParameters} $R0
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/DESKTOPSHORTCUT" $R1
  ${IfNot} ${Errors}
    SectionSetFlags ${DesktopShortcut} ${SF_SELECTED}
  ${EndIf}
  ${If} $AllUsers = 1
    Call ElevateForAllUsers
  ${EndIf}
  Call ApplyInstallFolder
FunctionEnd

; ---- uninstaller ----

Function un.onInit
  SetRegView 64
  !insertmacro ChooseLanguage
  ${GetParameters} $R0
  StrCpy $AllUsers 0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${IfNot} ${Errors}
    StrCpy $AllUsers 1
  ${EndIf}
  StrCpy $RemoveData 0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA" $R1
  ${IfNot} ${Errors}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Function un.RemoveDataPage
  !insertmacro MUI_HEADER_TEXT "$(RemoveDataTitle)" "$(RemoveDataSubtitle)"
  nsDialogs::Create 1018
  Pop $0
  ${NSD_CreateCheckbox} 0 10u 100% 12u "$(RemoveDataText)"
  Pop $RemoveDataBox
  nsDialogs::Show
FunctionEnd

Function un.RemoveDataLeave
  ${NSD_GetState} $RemoveDataBox $0
  ${If} $0 = ${BST_CHECKED}
    StrCpy $RemoveData 1
  ${EndIf}
FunctionEnd

Section "Uninstall"
  !insertmacro ApplyInstallMode
  Call un.EndRunningPrograms
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$DESKTOP\${PRODUCT}.lnk"
  Delete "$INSTDIR\resources\zorv.exe"
  RMDir "$INSTDIR\resources"
  Delete "$INSTDIR\${PACKAGE}.exe"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey SHCTX "${UNINSTALL_KEY}"
  ${If} $RemoveData = 1
    ; The companion's configuration file and the web view's data of the user uninstalling.
    SetShellVarContext current
    Delete "$PROFILE\.config\zorv\config.json"
    RMDir "$PROFILE\.config\zorv"
    RMDir /r "$LOCALAPPDATA\app.zorv.desktop"
  ${EndIf}
SectionEnd
