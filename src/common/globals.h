// Process-wide device identity, registration state and session settings.
//
// Exported with C linkage and by name: the camera plugin loaded into the
// process reads and sets them (the agent is linked with -rdynamic).
#pragma once

#include <netinet/in.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Device identity, filled at start-up from the platform's shared memory.
extern char ipcamHttpLogin[64];
extern char ipcamHttpPasswd[64];
extern int ipcamHttpPort;
extern char ipcamModelDesc[64];
extern char ipcamRtspPath[64];
extern char ipcamHWVersion[32];
extern char customerID[32];
extern int ipcamRtspPort;
extern int ipcamModel;
extern int ipcamType;
extern int nattype;
extern char ipcamName[64];
extern char ipcamBrand[64];
extern char ipcamFWVersion[32];
extern int zoneIndex;
extern unsigned char enc; // payload encryption on; set only by the plugin
extern char ipcamState[32];
extern char ID[20];

// Read by the agent, written only by code loaded into the process.
extern char httpBase64AuthString[384];
extern char ip_cam[33];

// Registration state.
extern int reg_sock;
extern struct sockaddr_in reg_mst;
extern char kaip[33];
extern struct sockaddr_in reg_local;
// Seconds of kiv_reg_now(). A long, not a time_t: a plugin built with a
// 32-bit time_t sees an object of the same size where the agent has a
// 64-bit one.
extern long reg_deadline;

// Per-request settings of the rendezvous stage, inherited by the session.
extern unsigned char relayMode; // 0 peer-to-peer, 1 relay
extern const int relayTimeout;  // seconds
extern int JPEG_delay;          // milliseconds

// Restores every global above to its value before start-up (for tests).
void kiv_globals_reset(void);

#ifdef __cplusplus
}
#endif
