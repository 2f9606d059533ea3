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
; One install per user: an earlier install of either mode is found through its uninstall entry.
; With no mode asked for, setup upgrades it in its own mode and folder; asking for the other mode
; (or another folder) removes it first. The uninstaller takes its mode from the install it sits
; in (the record written into its folder), and its entry runs it in place (`_?=<folder>`, last):
; it then works from a copy of itself and ends with that copy's exit code.
; Exit codes, Windows Installer's where one fits: 0 done; 1 cancelled; 5 no administrator rights;
; 145 the folder holds another program's files; 1603 failed (a step could not be done: nothing
; more is changed); 1638 a newer version is installed; 3010 done, files in use are removed at the
; next restart.
Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
ManifestDPIAware true

!include MUI2.nsh
!include LogicLib.nsh
!include FileFunc.nsh
!include WordFunc.nsh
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

LangString ModeTitle ${LANG_SIMPCHINESE} "安装方式"
LangString ModeTitle ${LANG_ENGLISH} "Installation type"
LangString ModeSubtitle ${LANG_SIMPCHINESE} "选择为谁安装 ${PRODUCT}。"
LangString ModeSubtitle ${LANG_ENGLISH} "Choose who ${PRODUCT} is installed for."
LangString ModeCurrentUser ${LANG_SIMPCHINESE} "仅为我安装（推荐，不需要管理员权限）"
LangString ModeCurrentUser ${LANG_ENGLISH} "Only for me (recommended, no administrator rights needed)"
LangString ModeAllUsers ${LANG_SIMPCHINESE} "为这台电脑的所有用户安装（需要管理员权限）"
LangString ModeAllUsers ${LANG_ENGLISH} "For every user of this computer (needs administrator rights)"
LangString ElevationRefused ${LANG_SIMPCHINESE} "没有获得管理员权限，无法为这台电脑的所有用户安装或卸载 ${PRODUCT}。"
LangString ElevationRefused ${LANG_ENGLISH} "Without administrator rights ${PRODUCT} cannot be installed for, or removed from, every user of this computer."
LangString ProgramSection ${LANG_SIMPCHINESE} "${PRODUCT}（必需）"
LangString ProgramSection ${LANG_ENGLISH} "${PRODUCT} (required)"
LangString DesktopSection ${LANG_SIMPCHINESE} "桌面快捷方式"
LangString DesktopSection ${LANG_ENGLISH} "Desktop shortcut"
LangString ShareVerb ${LANG_SIMPCHINESE} "用 ${PRODUCT} 分享"
LangString ShareVerb ${LANG_ENGLISH} "Share with ${PRODUCT}"
LangString RunningPrograms ${LANG_SIMPCHINESE} "${PRODUCT} 正在运行：$\r$\n$\r$\n$0$\r$\n点击“确定”结束它们并继续，点击“取消”退出。"
LangString RunningPrograms ${LANG_ENGLISH} "${PRODUCT} is running:$\r$\n$\r$\n$0$\r$\nClick OK to end it and go on, or Cancel to stop."
LangString CannotEnd ${LANG_SIMPCHINESE} "无法结束正在运行的 ${PRODUCT}，请先关闭它再试。"
LangString CannotEnd ${LANG_ENGLISH} "The running ${PRODUCT} could not be ended. Close it and try again."
LangString HelperFailed ${LANG_SIMPCHINESE} "无法运行安装程序的辅助程序（setup_helper.exe），不能检查或结束正在运行的 ${PRODUCT}。没有做任何更改。"
LangString HelperFailed ${LANG_ENGLISH} "The setup's helper program (setup_helper.exe) could not be run, so a running ${PRODUCT} cannot be found or ended. Nothing was changed."
LangString ForeignFolder ${LANG_SIMPCHINESE} "文件夹“$INSTDIR”不是空的，其中也没有以前安装的 ${PRODUCT}。请选择一个空文件夹。"
LangString ForeignFolder ${LANG_ENGLISH} "The folder $INSTDIR is not empty and holds no earlier install of ${PRODUCT}. Choose an empty folder."
LangString NewerInstalled ${LANG_SIMPCHINESE} "已经安装了更新的 ${PRODUCT} $3。仍要用较旧的 ${VERSION} 替换它吗？"
LangString NewerInstalled ${LANG_ENGLISH} "A newer ${PRODUCT}, $3, is installed. Replace it with the older ${VERSION} anyway?"
LangString RemoveEarlier ${LANG_SIMPCHINESE} "以前安装的 ${PRODUCT} 将先被卸载（你的配置会保留）：$\r$\n$\r$\n$4$\r$\n点击“确定”继续。"
LangString RemoveEarlier ${LANG_ENGLISH} "The earlier install of ${PRODUCT} is removed first (your configuration is kept):$\r$\n$\r$\n$4$\r$\nClick OK to go on."
LangString RemoveEarlierFailed ${LANG_SIMPCHINESE} "无法卸载以前安装在“$1”的 ${PRODUCT}（代码 $0）。没有安装新版本。"
LangString RemoveEarlierFailed ${LANG_ENGLISH} "The earlier install of ${PRODUCT} in $1 could not be removed (code $0). The new version was not installed."
LangString NotAnInstall ${LANG_SIMPCHINESE} "“$INSTDIR”中没有安装 ${PRODUCT}，无法卸载。"
LangString NotAnInstall ${LANG_ENGLISH} "$INSTDIR holds no install of ${PRODUCT}: there is nothing to remove."
LangString RestartNeeded ${LANG_SIMPCHINESE} "以下文件正在使用，将在下次重新启动 Windows 时删除：$\r$\n$\r$\n$Scheduled"
LangString RestartNeeded ${LANG_ENGLISH} "These files are in use and are removed when Windows restarts next:$\r$\n$\r$\n$Scheduled"
LangString NotRemoved ${LANG_SIMPCHINESE} "以下文件无法删除。请关闭正在使用它们的程序，然后再次卸载 ${PRODUCT}：$\r$\n$\r$\n$Unremoved"
LangString NotRemoved ${LANG_ENGLISH} "These files could not be removed. Close the programs using them and uninstall ${PRODUCT} again:$\r$\n$\r$\n$Unremoved"
LangString ForEveryUser ${LANG_SIMPCHINESE} "（所有用户）"
LangString ForEveryUser ${LANG_ENGLISH} " (for every user)"
LangString ForCurrentUser ${LANG_SIMPCHINESE} "（仅当前用户）"
LangString ForCurrentUser ${LANG_ENGLISH} " (for you only)"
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

; Tells Explorer that verbs of files and folders changed, so its menus show the change at once.
!macro NotifyShell
  System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'  ; SHCNE_ASSOCCHANGED, SHCNF_IDLIST
!macroend

; ${Option} OUT NAME: OUT is 1 when the command line holds the option NAME, else 0.
!macro Option out name
  ${GetParameters} $R9
  ClearErrors
  ${GetOptions} $R9 "${name}" $R8
  ${If} ${Errors}
    StrCpy ${out} 0
  ${Else}
    StrCpy ${out} 1
  ${EndIf}
!macroend
!define Option "!insertmacro Option"

; Ends the program after a step that could not be done: says why (silent: nothing shown) and
; exits with CODE.
!macro Fail message code
  MessageBox MB_OK|MB_ICONSTOP "${message}" /SD IDOK
  SetErrorLevel ${code}
  Quit
!macroend
!define Fail "!insertmacro Fail"

; Ends the running programs of the install folder after asking (silent: without asking); ends
; the setup when the user cancels, when they cannot be ended, or when the helper that finds and
; ends them cannot run (nsExec gives the text "error" then, which `=` would read as 0).
!macro EndRunningPrograms un
  Function ${un}EndRunningPrograms
    InitPluginsDir
    File "/oname=$PLUGINSDIR\setup_helper.exe" "${HELPER}"
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" running "$INSTDIR"'
    Pop $1
    Pop $0
    ${If} $1 == "error"
    ${OrIf} $1 == "timeout"
      ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
    ${EndIf}
    ${If} $1 = 0
      Return
    ${EndIf}
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(RunningPrograms)" /SD IDOK IDOK end
    SetErrorLevel 1
    Quit
    end:
    nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" end "$INSTDIR"'
    Pop $1
    Pop $0
    ${If} $1 == "error"
    ${OrIf} $1 == "timeout"
      ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
    ${EndIf}
    ${If} $1 <> 0
      ${Fail} "$(CannotEnd)" ${EXIT_FAILED}
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro EndRunningPrograms ""
!insertmacro EndRunningPrograms "un."

; A per-machine install or uninstall needs administrator rights: without them the program starts
; itself again elevated, waits for that copy and ends with its exit code.
!macro Elevation un
  ; $0: "Admin" when this process has administrator rights. Wine's user always has them, so a
  ; test build takes the answer from ZORV_TEST_ACCOUNT_TYPE, in the elevated copy from
  ; ZORV_TEST_ELEVATED_ACCOUNT_TYPE, when set.
  Function ${un}AccountType
    UserInfo::GetAccountType
    Pop $0
    !ifdef TEST_ACCOUNT_TYPES
      ${If} $Elevated = 1
        ReadEnvStr $1 ZORV_TEST_ELEVATED_ACCOUNT_TYPE
      ${Else}
        ReadEnvStr $1 ZORV_TEST_ACCOUNT_TYPE
      ${EndIf}
      ${If} $1 != ""
        StrCpy $0 $1
      ${EndIf}
    !endif
  FunctionEnd

  ; Returns with administrator rights, else starts this program elevated with the arguments in $R0
  ; and ends as that copy ends. The elevated copy itself never starts another: without rights
  ; (UAC off, a standard user) it says so and ends.
  Function ${un}Elevate
    Call ${un}AccountType
    ${If} $0 == "Admin"
      Return
    ${EndIf}
    ${If} $Elevated = 1
      ${Fail} "$(ElevationRefused)" ${EXIT_NO_RIGHTS}
    ${EndIf}
    HideWindow
    StrCpy $5 "runas"
    StrCpy $6 $EXEPATH
    ; SHELLEXECUTEINFOW as laid out for 64 bits (112 bytes), with SEE_MASK_NOCLOSEPROCESS and
    ; SEE_MASK_NOASYNC: the process handle is what the exit code is read from.
    System::Call '*(i 112, i 0x140, p $HWNDPARENT, w r5, w r6, w R0, p 0, i 1, i 0, p 0, p 0, p 0, p 0, i 0, i 0, p 0, p 0) p .r1'
    System::Call 'shell32::ShellExecuteExW(p r1) i .r2'
    System::Call '*$1(i, i, p, p, p, p, p, i, i, p, p, p, p, i, i, p, p .r3)'
    System::Free $1
    ${If} $2 = 0
    ${OrIf} $3 = 0
      ${Fail} "$(ElevationRefused)" ${EXIT_NO_RIGHTS}
    ${EndIf}
    System::Call 'kernel32::WaitForSingleObject(p r3, i -1) i .r2'
    System::Call 'kernel32::GetExitCodeProcess(p r3, *i .r4) i .r2'
    System::Call 'kernel32::CloseHandle(p r3)'
    ${If} $2 = 0
      StrCpy $4 ${EXIT_FAILED}
    ${EndIf}
    SetErrorLevel $4
    Quit
  FunctionEnd
!macroend
!insertmacro Elevation ""
!insertmacro Elevation "un."

; ---- installer ----

; The earlier installs: the uninstall entries of this user and of the machine.
Function FindEarlierInstalls
  ReadRegStr $MachineFolder HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $MachineVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  ReadRegStr $UserFolder HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $UserVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
FunctionEnd

; A per-machine install runs elevated, told its mode and folder: /D= is gone from the command line
; by now, so it is appended again, last.
Function ElevateForAllUsers
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${If} ${Errors}
    StrCpy $R0 "$R0 /ALLUSERS"
  ${EndIf}
  StrCpy $R0 "$R0 ${ELEVATED} /D=$INSTDIR"
  Call Elevate
FunctionEnd

; The folder for the chosen mode, unless /D= named one: the earlier install's of that mode, else
; the mode's default.
Function ApplyInstallFolder
  ${If} $FolderGiven = 1
    Return
  ${EndIf}
  SetShellVarContext current
  ${If} $AllUsers = 1
    StrCpy $INSTDIR $MachineFolder
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$PROGRAMFILES64\${PRODUCT}"
    ${EndIf}
  ${Else}
    StrCpy $INSTDIR $UserFolder
    ${If} $INSTDIR == ""
      StrCpy $INSTDIR "$LOCALAPPDATA\Programs\${PRODUCT}"
    ${EndIf}
  ${EndIf}
FunctionEnd

; $0: 1 when $INSTDIR holds files and no earlier install of the program: uninstalling from there
; could touch another program's files.
Function IsForeignFolder
  StrCpy $0 0
  ${If} ${FileExists} "$INSTDIR\${INSTALL_RECORD}"
  ${OrIf} ${FileExists} "$INSTDIR\${PACKAGE}.exe"
    Return
  ${EndIf}
  FindFirst $1 $2 "$INSTDIR\*"
  ${DoWhile} $2 != ""
    ${If} $2 != "."
    ${AndIf} $2 != ".."
      StrCpy $0 1
      ${Break}
    ${EndIf}
    FindNext $1 $2
  ${Loop}
  FindClose $1
FunctionEnd

; Whether the install can go ahead in $INSTDIR ($0 = 1), else $1 is the exit code. Another
; program's folder is refused; an older version over a newer one is asked (silent: refused); an
; earlier install in the other mode or another folder is to be removed first (asked; silent: yes).
Function CheckPlan
  StrCpy $RemoveMachine 0
  StrCpy $RemoveUser 0
  Call IsForeignFolder
  ${If} $0 = 1
    MessageBox MB_OK|MB_ICONSTOP "$(ForeignFolder)" /SD IDOK
    StrCpy $0 0
    StrCpy $1 ${EXIT_FOREIGN_FOLDER}
    Return
  ${EndIf}

  StrCpy $3 ""
  ${If} $MachineVersion != ""
    ${VersionCompare} "${VERSION}" $MachineVersion $2
    ${If} $2 = 2
      StrCpy $3 $MachineVersion
    ${EndIf}
  ${EndIf}
  ${If} $UserVersion != ""
    ${VersionCompare} "${VERSION}" $UserVersion $2
    ${If} $2 = 2
      StrCpy $3 $UserVersion
    ${EndIf}
  ${EndIf}
  ${If} $3 != ""
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 "$(NewerInstalled)" /SD IDNO IDYES downgrade
    StrCpy $0 0
    StrCpy $1 ${EXIT_NEWER_INSTALLED}
    Return
  ${EndIf}
  downgrade:

  StrCpy $4 ""
  ${If} $MachineFolder != ""
  ${AndIf} "$AllUsers|$MachineFolder" != "1|$INSTDIR"
    StrCpy $RemoveMachine 1
    StrCpy $4 "$4$MachineFolder$(ForEveryUser)$\r$\n"
  ${EndIf}
  ${If} $UserFolder != ""
  ${AndIf} "$AllUsers|$UserFolder" != "0|$INSTDIR"
    StrCpy $RemoveUser 1
    StrCpy $4 "$4$UserFolder$(ForCurrentUser)$\r$\n"
  ${EndIf}
  ${If} $4 != ""
    MessageBox MB_OKCANCEL|MB_ICONQUESTION "$(RemoveEarlier)" /SD IDOK IDOK remove
    StrCpy $0 0
    StrCpy $1 1
    Return
  ${EndIf}
  remove:
  StrCpy $0 1
FunctionEnd

; Removes the earlier install in folder $1 (the machine's when $2 is 1) with its own uninstaller,
; run in place, silently, keeping the user's data; an uninstaller of an earlier version takes its
; mode from /ALLUSERS and cannot remove itself when run in place. An entry whose uninstaller is
; gone is only forgotten, with the Explorer verbs of its mode that would start a missing program.
; Ends the setup when the install stays.
Function RemoveEarlierInstall
  ${IfNot} ${FileExists} "$1\uninstall.exe"
    ${If} $2 = 1
      DeleteRegKey HKLM "${UNINSTALL_KEY}"
      DeleteRegKey HKLM "${FILE_VERB_KEY}"
      DeleteRegKey HKLM "${FOLDER_VERB_KEY}"
    ${Else}
      DeleteRegKey HKCU "${UNINSTALL_KEY}"
      DeleteRegKey HKCU "${FILE_VERB_KEY}"
      DeleteRegKey HKCU "${FOLDER_VERB_KEY}"
    ${EndIf}
    Return
  ${EndIf}
  ${If} $2 = 1
    StrCpy $3 "/ALLUSERS "
  ${Else}
    StrCpy $3 ""
  ${EndIf}
  ${If} ${FileExists} "$1\${INSTALL_RECORD}"
    StrCpy $4 1  ; this version's uninstaller: it removes itself once it has ended
  ${Else}
    StrCpy $4 0
  ${EndIf}
  DetailPrint "$1\uninstall.exe $3/S"
  ClearErrors
  ExecWait '"$1\uninstall.exe" $3/S _?=$1' $0
  ${If} ${Errors}
    StrCpy $0 "error"
    ${Fail} "$(RemoveEarlierFailed)" ${EXIT_FAILED}
  ${ElseIf} $0 <> 0
  ${AndIf} $0 <> ${EXIT_RESTART_NEEDED}
    ${Fail} "$(RemoveEarlierFailed)" ${EXIT_FAILED}
  ${EndIf}
  ; Before anything is written there: the uninstaller's last step could remove a new uninstaller.
  ${If} $4 = 1
    ${For} $5 1 100
      ${IfNot} ${FileExists} "$1\uninstall.exe"
        ${Break}
      ${EndIf}
      Sleep 100
    ${Next}
  ${EndIf}
  Delete "$1\uninstall.exe"
  RMDir "$1"
FunctionEnd

Function RemoveEarlierInstalls
  ${If} $RemoveMachine = 1
    StrCpy $1 $MachineFolder
    StrCpy $2 1
    Call RemoveEarlierInstall
  ${EndIf}
  ${If} $RemoveUser = 1
    StrCpy $1 $UserFolder
    StrCpy $2 0
    Call RemoveEarlierInstall
  ${EndIf}
FunctionEnd

Function InstallModePage
  ${If} $Elevated = 1
    Abort  ; chosen before the elevation
  ${EndIf}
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
    StrCpy $0 1
  ${Else}
    StrCpy $0 0
  ${EndIf}
  ${If} $0 <> $AllUsers
    ; Another mode than the one setup started in: its own folder, whatever /D= said.
    StrCpy $AllUsers $0
    StrCpy $FolderGiven 0
    Call ApplyInstallFolder
  ${EndIf}
  ${If} $AllUsers = 1
    Call ElevateForAllUsers
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call CheckPlan
  ${If} $0 <> 1
    Abort  ; stays on the page, to choose another folder or cancel
  ${EndIf}
FunctionEnd

; ---- the WebView2 runtime ----

LangString BootstrapperNotTrusted ${LANG_SIMPCHINESE} "下载的 Microsoft Edge WebView2 安装程序没有 Microsoft 的有效签名，未运行它。${PRODUCT} 需要 WebView2 运行时才能运行：请从 https://developer.microsoft.com/microsoft-edge/webview2/ 安装常青版运行时。"
LangString BootstrapperNotTrusted ${LANG_ENGLISH} "The downloaded Microsoft Edge WebView2 installer does not carry a valid signature of Microsoft, so it was not run. ${PRODUCT} needs the WebView2 Runtime to run: install the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/."
LangString WebView2HelperFailed ${LANG_SIMPCHINESE} "安装程序的辅助程序 setup_helper.exe 无法运行，未能安装 Microsoft Edge WebView2 运行时。${PRODUCT} 需要它才能运行：请从 https://developer.microsoft.com/microsoft-edge/webview2/ 安装常青版运行时。"
LangString WebView2HelperFailed ${LANG_ENGLISH} "Setup's helper program (setup_helper.exe) could not run, so the Microsoft Edge WebView2 Runtime was not installed. ${PRODUCT} needs it to run: install the Evergreen runtime from https://developer.microsoft.com/microsoft-edge/webview2/."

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
    StrCpy $3 "$(WebView2HelperFailed)"
    Goto failed
  ${ElseIf} $1 != "0"
    StrCpy $3 "$(WebView2Failed)"
    Goto failed
  ${EndIf}
  nsExec::ExecToStack '"$PLUGINSDIR\setup_helper.exe" verify "$2"'
  Pop $1
  Pop $0
  ${If} $1 == "error"
    StrCpy $3 "$(WebView2HelperFailed)"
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
  Call EndRunningPrograms
  Call RemoveEarlierInstalls
  Call ProvisionWebView2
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
  StrCpy $FolderGiven 0
  ${If} $INSTDIR != ""
    StrCpy $FolderGiven 1
  ${EndIf}
  Call FindEarlierInstalls
  ; The mode asked for, else the earlier install's (the machine's first), else the current user's.
  ${Option} $0 "/ALLUSERS"
  ${Option} $1 "/CURRENTUSER"
  ${If} $0 = 1
    StrCpy $AllUsers 1
  ${ElseIf} $1 = 1
    StrCpy $AllUsers 0
  ${ElseIf} $MachineFolder != ""
    StrCpy $AllUsers 1
  ${Else}
    StrCpy $AllUsers 0
  ${EndIf}
  Call ApplyInstallFolder
  ${If} $AllUsers = 1
    Call ElevateForAllUsers
  ${EndIf}
  ${If} ${Silent}
    Call CheckPlan
    ${If} $0 <> 1
      SetErrorLevel $1
      Quit
    ${EndIf}
  ${EndIf}
FunctionEnd

; ---- uninstaller ----

Function un.onInit
  SetRegView 64
  !insertmacro ChooseLanguage
  ${Option} $Elevated "${ELEVATED}"
  ${Option} $RemoveData "/REMOVEDATA"
  ${GetParameters} $R0
  ; Run in place (the uninstall entry's command line ends with _?=<its folder>), this process is
  ; what the caller waits for, and its file cannot be removed while it runs: a copy outside the
  ; folder does the work and this process ends with the copy's exit code. The copy leaves this
  ; file and the folder to a last copy, started once all else is done, that removes them as soon
  ; as this process has ended.
  ${If} $EXEDIR == $INSTDIR
    InitPluginsDir
    SetOutPath $PLUGINSDIR  ; the working folder must not keep the install folder
    System::Call 'kernel32::GetCurrentProcessId() i .r1'
    ClearErrors
    CopyFiles /SILENT "$EXEPATH" "$PLUGINSDIR\uninstall.exe"
    ExecWait '"$PLUGINSDIR\uninstall.exe" $R0 /INPLACE=$1 _?=$INSTDIR' $0
    ${If} ${Errors}
      SetErrorLevel ${EXIT_FAILED}
    ${Else}
      SetErrorLevel $0
    ${EndIf}
    Quit
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/INPLACE=" $InPlace
  ${If} ${Errors}
    StrCpy $InPlace ""
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/AFTER=" $1
  ${IfNot} ${Errors}
    System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
    ${If} $2 <> 0
      System::Call 'kernel32::WaitForSingleObject(p r2, i -1)'
      System::Call 'kernel32::CloseHandle(p r2)'
    ${EndIf}
    Delete /REBOOTOK "$INSTDIR\uninstall.exe"
    RMDir "$INSTDIR"
    Quit
  ${EndIf}
  ; The mode is the install's, as its folder records it (or, for an install that has no record,
  ; the uninstall entry that names the folder); never the command line's.
  ClearErrors
  ReadINIStr $AllUsers "$INSTDIR\${INSTALL_RECORD}" "Install" "AllUsers"
  ${If} ${Errors}
    ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ${If} $0 == $INSTDIR
      StrCpy $AllUsers 1
    ${ElseIf} $1 == $INSTDIR
      StrCpy $AllUsers 0
    ${Else}
      ${Fail} "$(NotAnInstall)" ${EXIT_FAILED}
    ${EndIf}
  ${EndIf}
  ${If} $AllUsers = 1
    StrCpy $R0 "$R0 ${ELEVATED} _?=$INSTDIR"
    Call un.Elevate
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

; Removes a file of the install, or schedules it for the next restart when it is in use; what
; can be neither is noted in $Unremoved, what waits for the restart in $Scheduled.
!macro RemoveFile path
  ClearErrors
  Delete /REBOOTOK "${path}"
  ${If} ${Errors}
    StrCpy $Unremoved "$Unremoved${path}$\r$\n"
  ${ElseIf} ${FileExists} "${path}"
    StrCpy $Scheduled "$Scheduled${path}$\r$\n"
  ${EndIf}
!macroend

; Removes a registry key of the install's mode; one that stays is noted in $Unremoved.
!macro RemoveKey key
  DeleteRegKey SHCTX "${key}"
  ClearErrors
  EnumRegKey $R7 SHCTX "${key}" 0
  ${IfNot} ${Errors}
    StrCpy $Unremoved "$Unremoved${key}$\r$\n"
  ${EndIf}
!macroend

; Removes a folder of the install once empty; when what it holds waits for the restart, the
; folder goes then too. A folder still holding the user's own files is left.
!macro RemoveFolder path
  ${If} ${FileExists} "${path}\*"
    RMDir "${path}"
    ${If} ${FileExists} "${path}\*"
    ${AndIf} $Scheduled != ""
      ClearErrors
      RMDir /REBOOTOK "${path}"
      ${If} ${Errors}
        StrCpy $Unremoved "$Unremoved${path}$\r$\n"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

Section "Uninstall"
  !insertmacro ApplyInstallMode
  Call un.EndRunningPrograms
  StrCpy $Unremoved ""
  StrCpy $Scheduled ""
  !insertmacro RemoveFile "$SMPROGRAMS\${PRODUCT}.lnk"
  !insertmacro RemoveFile "$DESKTOP\${PRODUCT}.lnk"
  !insertmacro RemoveFile "$SENDTO\${PRODUCT}.lnk"
  !insertmacro RemoveKey "${FILE_VERB_KEY}"
  !insertmacro RemoveKey "${FOLDER_VERB_KEY}"
  !insertmacro NotifyShell
  !insertmacro RemoveFile "$INSTDIR\resources\zorv.exe"
  !insertmacro RemoveFolder "$INSTDIR\resources"
  !insertmacro RemoveFile "$INSTDIR\${PACKAGE}.exe"
  !insertmacro RemoveFile "$INSTDIR\THIRD-PARTY-NOTICES.txt"
  ${If} $Unremoved != ""
    ; The uninstaller, the folder's record and the entry stay, for another try.
    ${Fail} "$(NotRemoved)" ${EXIT_FAILED}
  ${EndIf}
  !insertmacro RemoveFile "$INSTDIR\${INSTALL_RECORD}"
  ${If} $InPlace == ""
    !insertmacro RemoveFile "$INSTDIR\uninstall.exe"
  ${EndIf}
  !insertmacro RemoveFolder "$INSTDIR"
  ${If} $Unremoved != ""
    ${Fail} "$(NotRemoved)" ${EXIT_FAILED}
  ${EndIf}

  ${If} $Scheduled != ""
    ; The entry stays until the restart has removed the rest, then goes at the next sign-in.
    ${If} $AllUsers = 1
      StrCpy $0 "HKLM"
    ${Else}
      StrCpy $0 "HKCU"
    ${EndIf}
    WriteRegStr SHCTX "${RUNONCE_KEY}" "${PACKAGE}-uninstall" \
      '"$SYSDIR\reg.exe" delete "$0\${UNINSTALL_KEY}" /f /reg:64'
  ${Else}
    ClearErrors
    DeleteRegKey SHCTX "${UNINSTALL_KEY}"
    ${If} ${Errors}
      StrCpy $Unremoved "${UNINSTALL_KEY}"
      ${Fail} "$(NotRemoved)" ${EXIT_FAILED}
    ${EndIf}
  ${EndIf}

  ${If} $RemoveData = 1
    ; The companion's configuration file and the web view's data of the user uninstalling.
    SetShellVarContext current
    Delete "$PROFILE\.config\zorv\config.json"
    RMDir "$PROFILE\.config\zorv"
    RMDir /r "$LOCALAPPDATA\app.zorv.desktop"
  ${EndIf}
  ${If} $InPlace != ""
    Exec '"$EXEPATH" /AFTER=$InPlace _?=$INSTDIR'
  ${EndIf}
  ${If} $Scheduled != ""
    MessageBox MB_OK|MB_ICONINFORMATION "$(RestartNeeded)" /SD IDOK
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${EndIf}
SectionEnd
