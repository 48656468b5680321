// Resource ids of ConfigVelaRV, shared by the .rc and the C++ code.
#pragma once

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CONFIGVELARV_DIALOG 102
#define IDS_NO_CONFIGURATION 102
#define IDS_EXIT 103
#define IDR_MAINFRAME 128
#define IDB_PICTURE 129

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
