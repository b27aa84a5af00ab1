; The Windows installer, VantoryDesktop_setup_<version>.exe (makensis, built by scripts/build-windows).
; Per user, without administrator rights: %LOCALAPPDATA%\Programs\Vantory Desktop, a start-menu
; shortcut and an uninstall entry under HKCU. /S installs silently. The per-user data folder
; (%LOCALAPPDATA%\com.vantory.desktop: settings, web view storage, downloaded installers) is
; never touched, by the installer or the uninstaller.
;
; makensis -DVERSION=5.2.3 -DOUTFILE=... -DPROGRAM=...\vantory-desktop.exe -DLOADER=...\WebView2Loader.dll
;          -DICON=...\vantory.ico installer.nsi

Unicode true
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel user
ManifestDPIAware true

!include LogicLib.nsh

!define PRODUCT "Vantory Desktop"
!define APP_ID "com.vantory.desktop"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${APP_ID}"
; The program holds this mutex while it runs (src/platform/windows/app.cpp).
!define RUNNING_MUTEX "Local\com.vantory.desktop.running"

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION}"
OutFile "${OUTFILE}"
Icon "${ICON}"
UninstallIcon "${ICON}"
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
ShowInstDetails nevershow
ShowUninstDetails nevershow
BrandingText "${PRODUCT} ${VERSION}"

VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "vantory"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} Setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "vantory"

Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; The program shows its window through the Microsoft Edge WebView2 runtime, which Windows 11 has
; and Windows 10 may lack. Its client key names the installed version ("pv"): per machine (the
; 32-bit registry view of a 64-bit system) or per user. Before anything is installed, an operator
; without it is told so and where to get it; a silent install goes on without asking.
!define WEBVIEW2_CLIENT "Software\Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define WEBVIEW2_PAGE "https://developer.microsoft.com/microsoft-edge/webview2/"

!macro ReadWebView2Version ROOT
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    ReadRegStr $0 ${ROOT} "${WEBVIEW2_CLIENT}" "pv"
  ${EndIf}
!macroend

Function .onInit
  StrCpy $0 ""
  SetRegView 32
  !insertmacro ReadWebView2Version HKLM
  SetRegView 64
  !insertmacro ReadWebView2Version HKLM
  !insertmacro ReadWebView2Version HKCU
  SetRegView default
  ${If} $0 == ""
  ${OrIf} $0 == "0.0.0.0"
    MessageBox MB_OKCANCEL|MB_ICONINFORMATION "${PRODUCT} 需要 Microsoft Edge WebView2 运行时才能显示窗口，本机尚未安装。$\r$\n$\r$\n请从 ${WEBVIEW2_PAGE} 下载并安装“常青版”运行时（Evergreen Runtime），再启动 ${PRODUCT}。$\r$\n$\r$\n选择“确定”继续安装，“取消”退出。" /SD IDOK IDOK +2
    Abort
  ${EndIf}
FunctionEnd

; Waits (up to a minute) until no copy of the program runs: the updater's program ends about
; 800 ms after starting this installer, and its files cannot be replaced before then.
Function WaitForProgramToEnd
  StrCpy $1 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    ${If} $0 P= 0
      ; The file itself may still be held for a moment after the process let the mutex go.
      ClearErrors
      FileOpen $2 "$INSTDIR\vantory-desktop.exe" a
      ${IfNot} ${Errors}
        FileClose $2
        ${Break}
      ${EndIf}
      ${IfNot} ${FileExists} "$INSTDIR\vantory-desktop.exe"
        ${Break}
      ${EndIf}
    ${Else}
      System::Call 'kernel32::CloseHandle(p r0)'
    ${EndIf}
    IntOp $1 $1 + 1
    ${If} $1 >= 240
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd

Section "Install"
  SetShellVarContext current
  Call WaitForProgramToEnd
  SetOutPath "$INSTDIR"
  SetOverwrite on
  File "/oname=vantory-desktop.exe" "${PROGRAM}"
  File "/oname=WebView2Loader.dll" "${LOADER}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\vantory-desktop.exe" "" "$INSTDIR\vantory-desktop.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "vantory"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\vantory-desktop.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1

  ; An interactive install (the updater starts the installer without arguments) opens the new
  ; version when it is done; a silent one leaves that to whoever ran it.
  ${IfNot} ${Silent}
    Exec '"$INSTDIR\vantory-desktop.exe"'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  Call un.WaitForProgramToEnd
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\vantory-desktop.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\uninstall.exe"
  ; Only an empty folder goes: nothing the operator put there is removed.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

Function un.WaitForProgramToEnd
  StrCpy $1 0
  ${Do}
    System::Call 'kernel32::OpenMutexW(i 0x00100000, i 0, w "${RUNNING_MUTEX}") p .r0'
    ${If} $0 P= 0
      ${Break}
    ${EndIf}
    System::Call 'kernel32::CloseHandle(p r0)'
    IntOp $1 $1 + 1
    ${If} $1 >= 240
      ${Break}
    ${EndIf}
    Sleep 250
  ${Loop}
FunctionEnd
