#include "common/globals.h"

#include <cstring>

extern "C" {
char ipcamHttpLogin[64];
char ipcamHttpPasswd[64];
int ipcamHttpPort;
char ipcamModelDesc[64] = "default";
char ipcamRtspPath[64] = "stream1";
char ipcamHWVersion[32] = "0.0";
char customerID[32];
int ipcamRtspPort;
int ipcamModel = 34;
int ipcamType = 0;
int nattype = 3;
char ipcamName[64];
char ipcamBrand[64] = "BALMOR";
char ipcamFWVersion[32];
int zoneIndex;
unsigned char enc;
char ipcamState[32] = "0000";
char ID[20];

char httpBase64AuthString[384];
char ip_cam[33];

int reg_sock = -1;
struct sockaddr_in reg_mst;
char kaip[33];
struct sockaddr_in reg_local;
long reg_deadline;

unsigned char relayMode;
const int relayTimeout = 30;
int JPEG_delay;
}

extern "C" void kiv_globals_reset(void) {
    auto set = [](char *dst, size_t cap, const char *v) {
        memset(dst, 0, cap);
        strncpy(dst, v, cap - 1);
    };
    set(ipcamHttpLogin, sizeof ipcamHttpLogin, "");
    set(ipcamHttpPasswd, sizeof ipcamHttpPasswd, "");
    ipcamHttpPort = 0;
    set(ipcamModelDesc, sizeof ipcamModelDesc, "default");
    set(ipcamRtspPath, sizeof ipcamRtspPath, "stream1");
    set(ipcamHWVersion, sizeof ipcamHWVersion, "0.0");
    set(customerID, sizeof customerID, "");
    ipcamRtspPort = 0;
    ipcamModel = 34;
    ipcamType = 0;
    nattype = 3;
    set(ipcamName, sizeof ipcamName, "");
    set(ipcamBrand, sizeof ipcamBrand, "BALMOR");
    set(ipcamFWVersion, sizeof ipcamFWVersion, "");
    zoneIndex = 0;
    enc = 0;
    set(ipcamState, sizeof ipcamState, "0000");
    set(ID, sizeof ID, "");
    set(httpBase64AuthString, sizeof httpBase64AuthString, "");
    set(ip_cam, sizeof ip_cam, "");
    reg_sock = -1;
    memset(&reg_mst, 0, sizeof reg_mst);
    set(kaip, sizeof kaip, "");
    memset(&reg_local, 0, sizeof reg_local);
    reg_deadline = 0;
    relayMode = 0;
    JPEG_delay = 0;
}
