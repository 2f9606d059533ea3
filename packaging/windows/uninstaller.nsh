; The uninstaller. Its mode is where it stands: per machine when the machine's uninstall entry (which
; only administrators can write) names its folder, else per user, touching nothing under HKLM;
; never the record in its folder, which the user of a per-user install can change.
;
; Per user: run in place (the entry's command line ends with _?=<its folder>), this process is
; what the caller waits for, and its file cannot be removed while it runs: a copy in its temporary
; folder does the work and this process ends with the copy's exit code. The copy leaves this file
; and the folder to a last step, started from the copy once all else is done, that removes them as
; soon as this process has ended.
;
; Per machine, nothing elevated runs a file the user can change. Without administrator rights it
; starts the install folder's own uninstaller elevated (silent; this process keeps the pages and
; the user's data, /REMOVEDATA, which it removes itself) and waits for it. With the rights, in
; place, it copies itself and the setup helper into a folder of its own that only administrators
; can open (setup_helper private-copy); that copy does the work, and its last step removes the
; uninstaller and the folder once the processes holding them have ended.

; The mode: $AllUsers, or the setup ends when no entry names the folder and it has no record.
Function un.FindMode
  ReadRegStr $0 HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $1 HKCU "${UNINSTALL_KEY}" "InstallLocation"
  ${If} $0 == $INSTDIR
    StrCpy $AllUsers 1
  ${ElseIf} $1 == $INSTDIR
  ${OrIf} ${FileExists} "$INSTDIR\${INSTALL_RECORD}"
    StrCpy $AllUsers 0
  ${Else}
    ${Fail} "$(NotAnInstall)" ${EXIT_FAILED}
  ${EndIf}
FunctionEnd

; The last step (/AFTER=<process id>): once that process has ended, the uninstaller and the
; folder go; a per-machine copy's own folder goes with the next restart, this file being in use.
Function un.LastStep
  System::Call 'kernel32::OpenProcess(i 0x00100000, i 0, i r1) p .r2'  ; SYNCHRONIZE
  ${If} $2 <> 0
    System::Call 'kernel32::WaitForSingleObject(p r2, i -1)'
    System::Call 'kernel32::CloseHandle(p r2)'
  ${EndIf}
  Delete /REBOOTOK "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  StrCpy $2 "$WINDIR\Temp\zorv-uninstall-"
  StrLen $3 $2
  StrCpy $4 $EXEDIR $3
  ${If} $4 == $2
    SetOutPath $TEMP  ; the working folder must not keep this one
    Delete "$EXEDIR\setup_helper.exe"
    Delete /REBOOTOK "$EXEPATH"
    RMDir /REBOOTOK "$EXEDIR"
  ${EndIf}
  Quit
FunctionEnd

; Per user, in place: the work is done by a copy in the temporary folder (see above).
Function un.RunCopy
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
FunctionEnd

; Per machine: where this process stands decides what it does (see above). Returns when this
; process goes on: as the copy that does the work, or to hand the work over from its pages.
Function un.StartPerMachine
  ${If} $InPlace != ""
    StrCpy $Helper "$EXEDIR\setup_helper.exe"  ; beside this copy, in its own folder
    Return
  ${EndIf}
  SetOutPath $PLUGINSDIR  ; the working folder must not keep the install folder
  Call un.AccountType
  ${If} $0 != "Admin"
    ${If} $Elevated = 1
      ${Fail} "$(ElevationRefused)" ${EXIT_NO_RIGHTS}
    ${EndIf}
    StrCpy $Delegate 1
    Return
  ${EndIf}
  ${If} $EXEDIR != $INSTDIR
    ; Started from elsewhere: the install folder's own uninstaller does it.
    ClearErrors
    ExecWait '"$INSTDIR\uninstall.exe" $R0 _?=$INSTDIR' $0
    ${If} ${Errors}
      StrCpy $0 ${EXIT_FAILED}
    ${EndIf}
    SetErrorLevel $0
    Quit
  ${EndIf}
  ; Written by this elevated process into the folder only administrators can change.
  StrCpy $Helper "$INSTDIR\setup_helper.exe"
  File "/oname=$Helper" "${HELPER}"
  ${RunHelper} 'private-copy "$EXEPATH" "$Helper"'
  ${If} $1 != "0"
    StrCpy $0 $1
    ${Fail} "$(UninstallFailed)" ${EXIT_FAILED}
  ${EndIf}
  StrCpy $2 $0
  ; The process the last step waits for: the unelevated one in place that started this, or this.
  ClearErrors
  ${GetOptions} $R0 "/WAITFOR=" $3
  ${If} ${Errors}
    System::Call 'kernel32::GetCurrentProcessId() i .r3'
  ${EndIf}
  ClearErrors
  ExecWait '"$2\uninstall.exe" $R0 /INPLACE=$3 _?=$INSTDIR' $0
  ${If} ${Errors}
    StrCpy $0 ${EXIT_FAILED}
  ${EndIf}
  SetErrorLevel $0
  Quit
FunctionEnd

Function un.onInit
  SetRegView 64
  !insertmacro ChooseLanguage
  ${Option} $Elevated "${ELEVATED}"
  ${Option} $RemoveData "/REMOVEDATA"
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/AFTER=" $1
  ${IfNot} ${Errors}
    Call un.LastStep
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/INPLACE=" $InPlace
  ${If} ${Errors}
    StrCpy $InPlace ""
  ${EndIf}
  StrCpy $Delegate 0
  Call un.FindMode
  InitPluginsDir
  StrCpy $Helper "$PLUGINSDIR\setup_helper.exe"
  ${If} $AllUsers = 1
    Call un.StartPerMachine
  ${ElseIf} $EXEDIR == $INSTDIR
    Call un.RunCopy
  ${EndIf}
  Call un.ExtractHelper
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

; The companion's configuration file and the web view's data of the user uninstalling.
Function un.RemoveUserData
  SetShellVarContext current
  Delete "$PROFILE\.config\zorv\config.json"
  RMDir "$PROFILE\.config\zorv"
  RMDir /r "$LOCALAPPDATA\app.zorv.desktop"
  !insertmacro ApplyInstallMode
FunctionEnd

; Per machine without administrator rights: the install folder's own uninstaller, elevated and
; silent, does the work; this process tells its outcome and removes the user's data.
Function un.HandOver
  ${GetParameters} $R0
  System::Call 'kernel32::GetCurrentProcessId() i .r1'
  ${If} $EXEDIR == $INSTDIR
    StrCpy $R0 "/S $R0 ${ELEVATED} /WAITFOR=$1 _?=$INSTDIR"
  ${Else}
    StrCpy $R0 "/S $R0 ${ELEVATED} _?=$INSTDIR"
  ${EndIf}
  StrCpy $R1 "$INSTDIR\uninstall.exe"
  Call un.RunElevated
  ${If} $0 = ${EXIT_NO_RIGHTS}
    ${Fail} "$(ElevationRefused)" ${EXIT_NO_RIGHTS}
  ${ElseIf} $0 <> 0
  ${AndIf} $0 <> ${EXIT_RESTART_NEEDED}
    ${Fail} "$(UninstallFailed)" $0
  ${EndIf}
  ${If} $RemoveData = 1
    Call un.RemoveUserData
  ${EndIf}
  ${If} $0 = ${EXIT_RESTART_NEEDED}
    MessageBox MB_OK|MB_ICONINFORMATION "$(RestartNeededElevated)" /SD IDOK
  ${EndIf}
  SetErrorLevel $0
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
  ${If} $Delegate = 1
    Call un.HandOver
    Return
  ${EndIf}
  !insertmacro ApplyInstallMode
  Call un.EndRunningPrograms
  StrCpy $Unremoved ""
  StrCpy $Scheduled ""
  !insertmacro RemoveFile "$SMPROGRAMS\${PRODUCT}.lnk"
  !insertmacro RemoveFile "$DESKTOP\${PRODUCT}.lnk"
  StrCpy $R1 "$SENDTO\${PRODUCT}.lnk"
  StrCpy $R2 "$INSTDIR\${PACKAGE}.exe"
  Call un.RemoveOwnShortcut
  !insertmacro RemoveKey "${FILE_VERB_KEY}"
  !insertmacro RemoveKey "${FOLDER_VERB_KEY}"
  !insertmacro NotifyShell
  !insertmacro ProgramFiles RemoveFile "$INSTDIR"
  !insertmacro RemoveFolder "$INSTDIR\resources"
  ${If} $Unremoved != ""
    ; The uninstaller, the folder's record and the entry stay, for another try.
    ${Fail} "$(NotRemoved)" ${EXIT_FAILED}
  ${EndIf}
  !insertmacro RemoveFile "$INSTDIR\${INSTALL_RECORD}"
  !insertmacro RemoveFile "$INSTDIR\setup_helper.exe"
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

  ; An elevated copy leaves the user's data to the unelevated part, which knows whose it is.
  ${If} $RemoveData = 1
  ${AndIf} $Elevated <> 1
    Call un.RemoveUserData
  ${EndIf}
  ${If} $InPlace != ""
    Exec '"$EXEPATH" /AFTER=$InPlace _?=$INSTDIR'
  ${EndIf}
  ${If} $Scheduled != ""
    MessageBox MB_OK|MB_ICONINFORMATION "$(RestartNeeded)" /SD IDOK
    SetErrorLevel ${EXIT_RESTART_NEEDED}
  ${EndIf}
SectionEnd
