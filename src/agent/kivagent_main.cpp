#include "agent/startup.h"
#include "rendezvous/stage2.h"
#include "session/relay_connection.h"

int main(int argc, char **argv) {
    kiv_session_entry = run_session;
    return kiv_agent_main(argc, argv);
}
