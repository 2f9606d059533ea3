; The WebView2 runtime the program needs: whether it is installed, by the program's own rule, and
; Microsoft's bootstrapper fetched and run when it is not.

; Whether the WebView2 runtime is installed, asked of the setup helper, which is built from the
; program's own rule: $0 is 1 when it is, 0 when not or when the helper cannot run. A per-machine
; install counts only a runtime installed for the whole machine, which every user can start.
Function HasWebView2Runtime
  ${If} $AllUsers = 1
    ${RunHelper} "webview2 machine"
  ${Else}
    ${RunHelper} "webview2"
  ${EndIf}
  ; "error" (the helper did not start) is text that a numeric comparison takes as 0.
  ${If} $1 == "0"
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
  Call HasWebView2Runtime
  ${If} $0 = 1
    Return
  ${EndIf}
  DetailPrint "$(FetchingWebView2)"
  StrCpy $2 "$PLUGINSDIR\MicrosoftEdgeWebview2Setup.exe"
  ${RunHelper} 'fetch "${WEBVIEW2_BOOTSTRAPPER_URL}" "$2"'
  ${If} $1 == "error"
    StrCpy $3 "$(WebView2HelperFailed)"
    Goto failed
  ${ElseIf} $1 != "0"
    StrCpy $3 "$(WebView2Failed)"
    Goto failed
  ${EndIf}
  ${RunHelper} 'verify "$2"'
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
