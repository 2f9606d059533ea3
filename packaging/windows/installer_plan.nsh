; What the installer decides before it changes anything: the earlier installs, the mode and the
; folder, whether the folder may be used, and which earlier install goes.
;
; The mode: the one asked for (/ALLUSERS, /CURRENTUSER, or the other choice on the mode page),
; else the current user's own install's, else the machine's, else the current user's. Only a mode
; asked for removes the install of the other mode, and the machine's only with administrator
; rights: a user's plain re-run upgrades that user's install without needing any.
; Nothing elevated touches the current user's install or data: the elevated copy does not look at
; it (an administrator who elevates for a standard user has an HKCU of their own), the
; unelevated part removes it once the elevated copy has installed, and a process that has the
; rights itself removes its files without running its uninstaller, a file the user can change.

; The earlier installs: the uninstall entries of the machine and, unless this is the elevated
; copy, of this user.
Function FindEarlierInstalls
  ReadRegStr $MachineFolder HKLM "${UNINSTALL_KEY}" "InstallLocation"
  ReadRegStr $MachineVersion HKLM "${UNINSTALL_KEY}" "DisplayVersion"
  StrCpy $UserFolder ""
  StrCpy $UserVersion ""
  ${If} $Elevated <> 1
    ReadRegStr $UserFolder HKCU "${UNINSTALL_KEY}" "InstallLocation"
    ReadRegStr $UserVersion HKCU "${UNINSTALL_KEY}" "DisplayVersion"
  ${EndIf}
FunctionEnd

Function ChooseInstallMode
  ${Option} $0 "/ALLUSERS"
  ${Option} $1 "/CURRENTUSER"
  StrCpy $ModeAsked 1
  ${If} $0 = 1
    StrCpy $AllUsers 1
  ${ElseIf} $1 = 1
    StrCpy $AllUsers 0
  ${Else}
    StrCpy $ModeAsked 0
    ${If} $UserFolder != ""
      StrCpy $AllUsers 0
    ${ElseIf} $MachineFolder != ""
      StrCpy $AllUsers 1
    ${Else}
      StrCpy $AllUsers 0
    ${EndIf}
  ${EndIf}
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

; Which earlier installs go: one of the chosen mode in another folder; the other mode's when the
; mode was asked for (the machine's only with administrator rights). The uninstaller of an earlier
; install of the chosen mode is run by this process; the current user's install, when this one
; is to be elevated, by the unelevated part afterwards.
Function PlanRemovals
  StrCpy $RemoveMachine 0
  StrCpy $RemoveUser 0
  ${If} $MachineFolder != ""
    ${If} $AllUsers = 1
      ${If} $MachineFolder != $INSTDIR
        StrCpy $RemoveMachine 1
      ${EndIf}
    ${ElseIf} $ModeAsked = 1
      Call AccountType
      ${If} $0 == "Admin"
        StrCpy $RemoveMachine 1
      ${EndIf}
    ${EndIf}
  ${EndIf}
  ${If} $UserFolder != ""
    ${If} $AllUsers = 0
      ${If} $UserFolder != $INSTDIR
        StrCpy $RemoveUser 1
      ${EndIf}
    ${ElseIf} $ModeAsked = 1
      StrCpy $RemoveUser 1
    ${EndIf}
  ${EndIf}
FunctionEnd

; Whether $INSTDIR may be installed into ($0 = 1), else $1 is the exit code: a folder holding
; another program's files is refused (files an uninstall left for the next restart are not
; another program's).
Function CheckFolder
  ${RunHelper} 'foreign "$INSTDIR"'
  ${If} $1 == "error"
    ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
  ${ElseIf} $1 <> 0
    MessageBox MB_OK|MB_ICONSTOP "$(ForeignFolder)" /SD IDOK
    StrCpy $0 0
    StrCpy $1 ${EXIT_FOREIGN_FOLDER}
    Return
  ${EndIf}
  StrCpy $0 1
FunctionEnd

; Whether the install can replace what it replaces ($0 = 1), else $1 is the exit code: an older
; version over a newer one of the installs it upgrades or removes is asked (silent: refused);
; removing an earlier install is asked (silent: yes).
Function CheckInstalls
  Call PlanRemovals
  StrCpy $3 ""
  ${If} $MachineVersion != ""
  ${AndIf} "$AllUsers$RemoveMachine" != "00"
    ${VersionCompare} "${VERSION}" $MachineVersion $2
    ${If} $2 = 2
      StrCpy $3 $MachineVersion
    ${EndIf}
  ${EndIf}
  ${If} $UserVersion != ""
  ${AndIf} "$AllUsers$RemoveUser" != "10"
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
  ${If} $RemoveMachine = 1
    StrCpy $4 "$4$MachineFolder$(ForEveryUser)$\r$\n"
  ${EndIf}
  ${If} $RemoveUser = 1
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

Function CheckPlan
  Call CheckFolder
  ${If} $0 = 1
    Call CheckInstalls
  ${EndIf}
FunctionEnd

; Removes the current user's earlier install in folder $1 without running anything of it: its
; running programs ended, its files, its entry, verbs and shortcuts. For a process with
; administrator rights, which must not run an uninstaller the user could have changed.
Function RemoveUserInstallFiles
  StrCpy $R3 $1
  ${RunHelper} 'end "$R3"'
  ${If} $1 == "error"
    ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
  ${ElseIf} $1 <> 0
    ${Fail} "$(CannotEnd)" ${EXIT_FAILED}
  ${EndIf}
  SetShellVarContext current
  StrCpy $R2 "$R3\${PACKAGE}.exe"
  StrCpy $R1 "$SMPROGRAMS\${PRODUCT}.lnk"
  Call RemoveOwnShortcut
  StrCpy $R1 "$DESKTOP\${PRODUCT}.lnk"
  Call RemoveOwnShortcut
  StrCpy $R1 "$SENDTO\${PRODUCT}.lnk"
  Call RemoveOwnShortcut
  !insertmacro ApplyInstallMode
  ; Each file by its name, no folder by its contents: a link the user made inside is not followed.
  !insertmacro ProgramFiles DeleteFile $R3
  !insertmacro InstallRecordFiles DeleteFile $R3
  RMDir "$R3\resources"
  RMDir "$R3"
  StrCpy $1 $R3
  ${If} ${FileExists} "$R3\*"
    StrCpy $0 "error"
    ${Fail} "$(RemoveEarlierFailed)" ${EXIT_FAILED}
  ${EndIf}
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  DeleteRegKey HKCU "${FILE_VERB_KEY}"
  DeleteRegKey HKCU "${FOLDER_VERB_KEY}"
FunctionEnd

; Removes the earlier install in folder $1 (the machine's when $2 is 1) with its own uninstaller,
; run in place, silently, keeping the user's data; an uninstaller of an earlier version takes its
; mode from /ALLUSERS and cannot remove itself when run in place. An entry whose uninstaller is
; gone is only forgotten, with the Explorer verbs of its mode that would start a missing program.
; The current user's install, when this process has administrator rights, goes without running
; its uninstaller. Ends the setup when the install stays.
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
  ${If} $2 = 0
    StrCpy $R4 $1
    Call AccountType
    StrCpy $1 $R4
    ${If} $0 == "Admin"
      Call RemoveUserInstallFiles
      Return
    ${EndIf}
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

; The earlier installs this process removes (see PlanRemovals): the current user's is left to
; the unelevated part when this is the elevated copy, which does not know it.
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

; A per-machine install without administrator rights: the installer starts itself again elevated,
; told its mode and folder (/D= is gone from the command line by now, so it is appended again,
; last), waits for it, then removes the current user's install when the mode was asked for, and
; ends with the elevated copy's exit code. With the rights, it returns and installs itself.
Function ElevateForAllUsers
  Call AccountType
  ${If} $0 == "Admin"
    Return
  ${EndIf}
  ${If} $Elevated = 1
    ${Fail} "$(ElevationRefused)" ${EXIT_NO_RIGHTS}
  ${EndIf}
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/ALLUSERS" $R1
  ${If} ${Errors}
    StrCpy $R0 "$R0 /ALLUSERS"
  ${EndIf}
  StrCpy $R0 "$R0 ${ELEVATED} /D=$INSTDIR"
  StrCpy $R1 $EXEPATH
  HideWindow
  Call RunElevated
  ${If} $0 = 0
  ${OrIf} $0 = ${EXIT_RESTART_NEEDED}
    ${If} $RemoveUser = 1
      Push $0
      StrCpy $1 $UserFolder
      StrCpy $2 0
      Call RemoveEarlierInstall
      Pop $0
    ${EndIf}
  ${EndIf}
  SetErrorLevel $0
  Quit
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
    ; Another mode than the one setup started in: asked for, in its own folder, whatever /D= said.
    StrCpy $AllUsers $0
    StrCpy $ModeAsked 1
    StrCpy $FolderGiven 0
    Call ApplyInstallFolder
  ${EndIf}
  ${If} $AllUsers = 1
    ; What only this part knows (the current user's install) is checked before the elevation.
    Call CheckInstalls
    ${If} $0 <> 1
      Abort
    ${EndIf}
    Call ElevateForAllUsers
  ${EndIf}
FunctionEnd

Function DirectoryLeave
  Call CheckPlan
  ${If} $0 <> 1
    Abort  ; stays on the page, to choose another folder or cancel
  ${EndIf}
FunctionEnd
