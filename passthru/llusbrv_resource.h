// Resource ids of llusbrv.dll, for its .rc file (the code has them in src/comm.h).
#define IDS_DEVICE_REMOVED 1
#define IDS_ERROR_TITLE_VELA 2
#define IDS_ERROR_TITLE_RURODE 3
#define IDS_SERIAL_NUMBER 5
#define IDI_TRAY 2002
