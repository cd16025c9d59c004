// The agent as the rendezvous tests run it: its sessions go to the
// recorder (session_recorder.cpp), which installs itself at start.
#include "agent/startup.h"

int main(int argc, char **argv) {
    return kiv_agent_main(argc, argv);
}
