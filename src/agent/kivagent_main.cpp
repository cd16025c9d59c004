#include "agent/startup.h"
#include "common/proctitle.h"
#include "rendezvous/stage2.h"
#include "session/relay_connection.h"

int main(int argc, char **argv) {
    // Before anything reads the environment: session processes take its
    // space for their titles.
    kiv_proctitle_init(argc, argv);
    kiv_session_entry = run_session;
    return kiv_agent_main(argc, argv);
}
