#include "agent/startup.h"

int main(int argc, char **argv) {
    return kiv_agent_main(argc, argv);
}
