// What ps shows of the running agent in lab/world while a viewer's session
// is up: the session process by its title and name, the main process as
// it was started.
#include "world_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

struct Seen {
    std::vector<std::string> sessions, mains; // command lines, NULs as spaces
    std::string output;
};

// Holds a newer viewer's proxy session open and, meanwhile, lists the
// processes called kiv-session or kivagent with their network namespace.
// Only those in this world's namespaces count: other worlds may run beside.
Seen while_a_session_runs(const World &w, const char *mode) {
    const std::string out = "/tmp/kivt-title-" + w.name, script = out + ".sh";
    std::ofstream(script)
        << "kivview --cloud " << w.env("cloud_ip") << " --camera " << w.env("camera_id")
        << " --timeout 20 --mode " << mode << " proxy >" << out << " 2>&1 & pid=$!\n"
        << "for i in $(seq 300); do grep -q '^RTSP ' " << out << " && break; sleep 0.1; done\n"
        << "for p in /proc/[0-9]*; do\n"
        << "  c=$(cat $p/comm 2>/dev/null)\n"
        << "  case $c in kiv-session|kivagent) ;; *) continue ;; esac\n"
        << "  n=$(stat -L -c %i $p/ns/net 2>/dev/null) || continue\n"
        << "  echo \"PROC $c $n $(tr '\\0' ' ' <$p/cmdline | sed 's/ *$//')\"\n"
        << "done\n"
        << "kill -INT $pid; wait $pid; cat " << out << "\n";
    Seen s;
    world(w.name, "exec viewer sh " + script, &s.output);
    unlink(script.c_str());
    unlink(out.c_str());
    std::set<ino_t> inos;
    for (const NsId &id : namespace_ids(w.name))
        inos.insert(id.second);
    std::istringstream lines(s.output);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string tag, comm, cmdline;
        unsigned long ino = 0;
        if (!(words >> tag >> comm >> ino) || tag != "PROC" || !inos.count(ino))
            continue;
        std::getline(words >> std::ws, cmdline);
        (comm == "kiv-session" ? s.sessions : s.mains).push_back(cmdline);
    }
    return s;
}

TEST(WorldTitles, SessionProcessIsTitledByItsViewerAndTheMainProcessIsNot) {
    NEED_ROOT();
    World w("t", "");
    ASSERT_TRUE(w.up) << w.output;
    const std::regex main_line(".*/kivagent " + regex_quote(w.env("camera_id")) + " " +
                               regex_quote(w.env("cloud_ip")));
    int seen = 0;
    for (const char *mode : {"p2p", "relay"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        Seen s = while_a_session_runs(w, mode);
        const std::regex title(std::string("kivagent: session [0-9.]+:[0-9]+ ") + mode +
                               " 030000");
        // A session's own helper processes carry its title on.
        ASSERT_FALSE(s.sessions.empty()) << s.output << diagnostics(w);
        for (const std::string &t : s.sessions)
            EXPECT_TRUE(std::regex_match(t, title)) << t;
        ASSERT_EQ(s.mains.size(), 1u) << s.output;
        EXPECT_TRUE(std::regex_match(s.mains[0], main_line)) << s.mains[0];
    }
}

} // namespace
