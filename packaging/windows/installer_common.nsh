; What the installer and the uninstaller both do: the language, the mode's shell folders, options,
; failing, and what they ask of the setup helper (the running programs, the account, elevation).
; Each function comes in two copies, "" for the installer and "un." for the uninstaller, as NSIS
; requires.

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

; ${RunHelper} "ARGUMENTS" runs the setup helper ($Helper) with ARGUMENTS: $1 its exit status, or the
; text "error" when it could not start (which `=` would read as 0); $0 what it printed, without
; the line's end.
!macro RunHelper arguments
  nsExec::ExecToStack '"$Helper" ${arguments}'
  Pop $1
  Pop $0
  ${TrimNewLines} $0 $0
!macroend
!define RunHelper "!insertmacro RunHelper"

; The files of an install in FOLDER, each given to the macro OPERATION: the program's, then the
; record and the uninstaller (and the setup helper an elevated uninstall puts there).
!macro ProgramFiles operation folder
  !insertmacro ${operation} "${folder}\resources\zorv.exe"
  !insertmacro ${operation} "${folder}\${PACKAGE}.exe"
  !insertmacro ${operation} "${folder}\THIRD-PARTY-NOTICES.txt"
!macroend
!macro InstallRecordFiles operation folder
  !insertmacro ${operation} "${folder}\${INSTALL_RECORD}"
  !insertmacro ${operation} "${folder}\setup_helper.exe"
  !insertmacro ${operation} "${folder}\uninstall.exe"
!macroend
!macro DeleteFile path
  Delete "${path}"
!macroend

!macro SharedFunctions un
  ; Puts the setup helper where $Helper says, unless it is there.
  Function ${un}ExtractHelper
    ${IfNot} ${FileExists} "$Helper"
      File "/oname=$Helper" "${HELPER}"
    ${EndIf}
  FunctionEnd

  ; Ends the running programs of the install folder after asking (silent: without asking); ends
  ; the setup when the user cancels, when they cannot be ended, or when the helper cannot run.
  Function ${un}EndRunningPrograms
    ${RunHelper} 'running "$INSTDIR"'
    ${If} $1 == "error"
      ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
    ${EndIf}
    ${If} $1 = 0
      Return
    ${EndIf}
    StrCpy $0 "$0$\r$\n"
    MessageBox MB_OKCANCEL|MB_ICONEXCLAMATION "$(RunningPrograms)" /SD IDOK IDOK end
    SetErrorLevel 1
    Quit
    end:
    ${RunHelper} 'end "$INSTDIR"'
    ${If} $1 == "error"
      ${Fail} "$(HelperFailed)" ${EXIT_FAILED}
    ${EndIf}
    ${If} $1 <> 0
      ${Fail} "$(CannotEnd)" ${EXIT_FAILED}
    ${EndIf}
  FunctionEnd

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

  ; Starts the program $R1 with administrator rights and the parameters $R0 (Windows asks the
  ; user), through the setup helper, and waits for it: $0 is its exit code, 5 when it could not
  ; start (refused, cancelled), 1603 when the helper could not run.
  Function ${un}RunElevated
    ${RunHelper} 'elevate $HWNDPARENT "$R1" $R0'
    ${If} $1 == "error"
      StrCpy $0 ${EXIT_FAILED}
    ${Else}
      StrCpy $0 $1
    ${EndIf}
  FunctionEnd

  ; Removes the shortcut $R1 when it starts the program $R2: another install's shortcut of the
  ; same name (Send To has one folder for both modes) stays. $0 is 1 when removed.
  Function ${un}RemoveOwnShortcut
    ${RunHelper} 'shortcut "$R1"'
    ${If} $1 == "0"
    ${AndIf} $0 == $R2
      Delete "$R1"
      StrCpy $0 1
    ${Else}
      StrCpy $0 0
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro SharedFunctions ""
!insertmacro SharedFunctions "un."
