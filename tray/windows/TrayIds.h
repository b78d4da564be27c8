// Names and numbers of the tray program's windows, shared by the program,
// its resource script and programs that drive it through the Win32 API.
#pragma once

// Resource identifiers of the icons: the application's, and the tray's for
// a proxy that runs, one that is stopped and one that failed.
#define IDI_APPLICATION_ICON 1
#define IDI_TRAY_ICON 2
#define IDI_TRAY_STOPPED_ICON 3
#define IDI_TRAY_ERROR_ICON 4

#ifndef RC_INVOKED

// The hidden main window.
#define TARNWICK_MAIN_CLASS L"TarnwickMainForm"
// The tray icon's identifier and its callback message (lParam: the mouse
// or keyboard message, as Shell_NotifyIcon reports it).
#define TARNWICK_TRAY_ICON_ID 1
#define TARNWICK_WM_TRAY 0x8001 /* WM_APP + 1 */
// Posted to the main window when a failure inside the proxy server waits to
// be shown (tray/windows/ServerErrorNotice.h).
#define TARNWICK_WM_SERVER_ERROR 0x8002 /* WM_APP + 2 */
// A registered message answered by the main window with a global atom
// holding a text (the receiver deletes the atom): wParam 0 the tray hint,
// 1 the items of the popup menu as last shown, separated by "|", the
// default item marked with a leading "*", separators as "-"; 2 "attached"
// or "detached" for the popup menu; 3 the text of the last failure notice
// shown; 4 the icon shown: "running", "stopped" or "error"; 5 the folder
// "Open log folder" last opened, "|" and the id of the process showing it.
#define TARNWICK_QUERY_MESSAGE L"Tarnwick.TrayQuery"
// A registered message posted to the main window by a second start of the
// tray in the same session: the first shows its settings dialog, or brings
// forward the window it shows.
#define TARNWICK_SHOW_SETTINGS_MESSAGE L"Tarnwick.ShowSettings"

// Controls of the settings dialog (caption "Settings").
#define IDC_EDT_PORT 101
#define IDC_EDT_SEP 102
#define IDC_LABEL1 103
#define IDC_LABEL2 104
#define IDC_BTN_ADVANCED 105
// Controls of the advanced settings dialog (caption "Advanced Settings"):
// per row of the table in tray/AdvancedDialogModel.h, counted from 0, an
// edit field, its label and the hint telling what empty means.
#define IDC_ADV_EDIT 300  /* + row */
#define IDC_ADV_LABEL 400 /* + row */
#define IDC_ADV_HINT 500  /* + row */
// A file's row has a Browse button beside its field. The field of a 0/1
// setting is a check box, of one with choices a drop-down list.
#define IDC_ADV_BROWSE 600 /* + row */
// The "Connections" window (caption "Tarnwick Connections"): its message
// line and the list view of the live sessions, one row each; beside the
// line, when the service refuses a normal user, the button that shows them
// in an elevated copy.
#define TARNWICK_CONNECTIONS_CLASS L"TarnwickConnections"
#define IDC_CONN_MESSAGE 701
#define IDC_CONN_LIST 702
#define IDC_CONN_ELEVATE 703
// Controls of the About box (caption "About Tarnwick").
#define IDC_IMAGE 201
#define IDC_LINK 202
// The program's version and copyright, from its version resource.
#define IDC_ABOUT_VERSION 203

#endif
