// Message codes of the cloud control protocol and the LAN port check,
// carried in the "code" element of every param message.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CODE_REGISTER = 1010,      // camera -> cloud server, encoded
    CODE_TRG = 1040,           // cloud server -> camera: first-generation viewer request
    CODE_PUNCH = 1050,         // camera -> viewer, first generation
    CODE_TRG_ACK = 1060,       // camera -> sender of a CODE_TRG
    CODE_ANN = 1300,           // agent -> LAN broadcast, plain: "I am taking this port"
    CODE_ANN_COLLISION = 1400, // answer to a CODE_ANN naming a port in use, plain
    CODE_TRG_V2 = 2020,        // cloud server -> camera: second-generation viewer request
    CODE_PUNCH_V2 = 2050,      // camera <-> viewer during the punching window
    CODE_HELLO = 3000,         // camera -> cloud server once after start-up
};

// UDP port of the cloud server.
enum { KIV_CLOUD_UDP_PORT = 8765 };

#ifdef __cplusplus
}
#endif
