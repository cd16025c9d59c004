// A real browser through the viewer: headless Chromium in the viewer's LAN
// opens the camera's page of snapshots through a newer viewer's kivview
// proxy, across both NAT routers. Every picture must arrive whole and
// decode, and the camera's status command must answer inside the page.
// The screenshot stays beside the test's binary, for a person to look at.
#include "world_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

std::string chromium_path() {
    for (const char *p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(p, X_OK) == 0)
            return p;
    return "";
}

struct BrowserRun {
    std::string output;      // the script's own lines and kivview's
    std::string dom;         // the page as the browser left it
    std::string browser_log; // Chromium's standard error
    int browser_status = -1; // Chromium's exit status (124: it hung)
    int viewer_status = -1;  // kivview's, once it was told to stop
};

int number_after(const std::string &text, const std::string &key) {
    size_t at = text.find(key);
    return at == std::string::npos ? -1 : atoi(text.c_str() + at + key.size());
}

// kivview proxy in the viewer's LAN, and Chromium loading PAGE through it:
// a dump of the page after its load event and a screenshot into shot.
BrowserRun browse(const World &w, const std::string &mode, const std::string &page,
                  const std::string &shot) {
    char tmpl[] = "/tmp/kivt-browser-XXXXXX";
    const std::string dir = mkdtemp(tmpl) ? tmpl : "";
    BrowserRun r;
    if (dir.empty())
        return r;
    const std::string proxy = dir + "/proxy.out", dom = dir + "/dom.html",
                      log = dir + "/chromium.err", script = dir + "/run.sh";
    std::ofstream(script)
        << "kivview --cloud " << w.env("cloud_ip") << " --camera " << w.env("camera_id")
        << " --timeout 20 --mode " << mode << " proxy >" << proxy << " 2>&1 & pid=$!\n"
        << "for i in $(seq 300); do grep -q '^HTTP ' " << proxy << " && break; sleep 0.1; done\n"
        << "h=$(awk '$1==\"HTTP\" {print $2}' " << proxy
        << ")\n"
        // Chromium's own --timeout dumps whatever it has if the page never
        // finishes; the outer one is for a browser that hangs outright (as
        // it does on a page it takes for a download). The page itself loads
        // in about a second.
        << "HOME=" << dir << " timeout -k 5 25 " << chromium_path()
        << " --headless --no-sandbox --disable-gpu --hide-scrollbars --no-first-run"
           " --user-data-dir="
        << dir
        << "/profile --window-size=1000,900 --timeout=15000 --screenshot=" << shell_quote(shot)
        << " --dump-dom http://127.0.0.1:$h" << page << " >" << dom << " 2>" << log << "\n"
        << "echo browser=$?\n"
        << "kill -INT $pid; wait $pid; echo viewer=$?; cat " << proxy << "\n";
    world(w.name, "exec viewer sh " + script, &r.output);
    r.dom = read_text(dom);
    r.browser_log = read_text(log);
    r.browser_status = number_after(r.output, "browser=");
    r.viewer_status = number_after(r.output, "viewer=");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return r;
}

// The page's own account of each picture, in the page's order.
std::vector<std::string> picture_reports(const std::string &dom) {
    std::vector<std::string> out;
    static const std::regex li("<li class=\"picture-report\">([^<]*)</li>");
    for (std::sregex_iterator it(dom.begin(), dom.end(), li), end; it != end; ++it)
        out.push_back((*it)[1]);
    return out;
}

std::string title_of(const std::string &dom) {
    std::smatch m;
    static const std::regex title("<title>([^<]*)</title>");
    return std::regex_search(dom, m, title) ? m[1].str() : "";
}

std::string tail(const std::string &s, size_t n = 2000) {
    return s.size() <= n ? s : s.substr(s.size() - n);
}

// Chromium's log without its complaints about the missing session bus,
// which come with every headless run.
std::string browser_complaints(const std::string &log) {
    std::istringstream in(log);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("dbus") == std::string::npos)
            out += line + "\n";
    return tail(out);
}

TEST(WorldBrowser, SnapshotsPageRendersWholeThroughTheProxy) {
    NEED_ROOT();
    if (chromium_path().empty())
        GTEST_SKIP() << "chromium is not installed (tools/deps tunnel installs it)";
    World w("b", "");
    ASSERT_TRUE(w.up) << w.output;
    const size_t snapshot = served_snapshot(w).size(),
                 event = read_text(std::string(KIV_BINARY_DIR) + "/lab/camera_web/media/event.jpg")
                             .size();
    ASSERT_GT(snapshot, 0u);
    ASSERT_GT(event, 0u);
    // Twelve snapshots, each its own request, and the event picture from
    // the camera's CGI: each decoded at its full size from every byte the
    // camera's server sent.
    std::vector<std::string> expected;
    for (int i = 1; i <= 12; i++)
        expected.push_back("/snapshot.jpg?view=" + std::to_string(i) + " decoded 640x480 " +
                           std::to_string(snapshot) + " bytes");
    expected.push_back("/cgi-bin/getEventJPEG.cgi decoded 1280x960 " + std::to_string(event) +
                       " bytes");

    // Peer to peer is what a viewer gets through these routers; the relay
    // carries the same parallel requests another way.
    int seen = 0;
    for (const std::string mode : {"p2p", "relay"}) {
        SCOPED_TRACE(mode);
        ASSERT_TRUE(registered_beyond(w, seen, 20000)) << diagnostics(w);
        seen = registrations(w);
        const std::string shot =
            std::string(KIV_TEST_OUTPUT_DIR) + "/world_browser_" + mode + ".png";
        unlink(shot.c_str());
        BrowserRun r = browse(w, mode, "/snapshots.html", shot);
        const std::string context = r.output + "\nchromium's log (end):\n" +
                                    browser_complaints(r.browser_log) + "\npage:\n" +
                                    tail(r.dom, 4000);
        EXPECT_EQ(r.browser_status, 0) << context;
        EXPECT_EQ(title_of(r.dom), "13 of 13 pictures decoded; camera lab-camera") << context;
        EXPECT_EQ(picture_reports(r.dom), expected) << context;
        EXPECT_EQ(r.viewer_status, 0) << context;
        EXPECT_EQ(summary_of(r.output)["path"], mode) << context << diagnostics(w);
        std::string png = read_text(shot);
        EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << "no screenshot in " << shot;
        std::cout << "screenshot (" << mode << "): " << shot << std::endl;
    }
}

} // namespace
