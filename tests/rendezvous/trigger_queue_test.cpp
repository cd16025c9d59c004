// One request in flight per camera: scripted scenes of viewers' requests,
// the camera's registrations and keep-alives and the passing of time, each
// step with the actions the server must take and, after it, when it must
// look again.
#include "cloud/scripted_cloud.h"
#include "cloud/trigger_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace kivlab;

namespace {

struct Step {
    long long t;
    // "want <viewer-port> <nonce> [quiet-ms]", "reg", "ka", "moved" (a
    // keep-alive from a new endpoint), "again" (a registration from the
    // endpoint the trigger in flight went to), "tick"
    const char *event;
    // The actions: "SEND 1", "RESEND 1", "REPEAT 1", "WAIT 2 ahead=0", "FULL 3 waiting=2";
    // "LOST 1" (its trigger), "HELD 1" (lost, and the camera now held),
    // "GONE 2" (stopped asking).
    const char *expect;
    long long deadline = -2; // -2: not checked
};

struct Scene {
    const char *name;
    std::vector<Step> steps;
};

QueueLimits limits() {
    QueueLimits l;
    l.per_camera = 2;
    l.trigger_ms = 5000;
    l.viewer_gone_ms = 3500;
    l.camera_quiet_ms = 25000;
    l.lost_in_a_row = 2;
    return l;
}

std::string shown_actions(const std::vector<QueueAction> &acts) {
    std::string s;
    for (const QueueAction &a : acts) {
        if (!s.empty())
            s += ", ";
        s += a.kind == QueueAction::SEND     ? "SEND"
             : a.kind == QueueAction::RESEND ? "RESEND"
             : a.kind == QueueAction::REPEAT ? "REPEAT"
             : a.kind == QueueAction::WAIT   ? "WAIT"
             : a.kind == QueueAction::LOST   ? (a.held ? "HELD" : "LOST")
             : a.kind == QueueAction::GONE   ? "GONE"
                                             : "FULL";
        s += " " + std::to_string(ntohs(a.viewer.from.sin_port) - 6000);
        if (a.kind == QueueAction::WAIT)
            s += " ahead=" + std::to_string(a.ahead);
        if (a.kind == QueueAction::FULL)
            s += " waiting=" + std::to_string(a.ahead);
        EXPECT_EQ(a.camera, "CAM1");
    }
    return s;
}

std::vector<QueueAction> run_event(TriggerQueue &q, const Step &st) {
    char what[16] = "";
    int viewer = 0;
    char nonce[16] = "";
    long long quiet = 0;
    sscanf(st.event, "%15s %d %15s %lld", what, &viewer, nonce, &quiet);
    const std::string w = what;
    if (w == "want") {
        QueuedViewer v;
        v.from = make_addr("198.51.100.8", 6000 + viewer);
        v.want.camera = "CAM1";
        v.want.nonce = nonce;
        return q.want(v, quiet, st.t);
    }
    if (w == "reg" || w == "ka")
        return q.heard("CAM1", w == "reg", st.t);
    if (w == "moved")
        return q.moved("CAM1", st.t);
    if (w == "again")
        return q.registered_again("CAM1", st.t);
    return q.tick(st.t);
}

const Scene kScenes[] = {
    {"a camera with nothing in flight takes the request at once",
     {{0, "want 1 a", "SEND 1", 5000}, {1200, "reg", "", -1}, {1300, "want 2 b", "SEND 2"}}},
    {"viewers at once wait for the camera's registrations, first come first served",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {20, "want 3 c", "WAIT 3 ahead=1", 3510},
      {1000, "want 3 c", "WAIT 3 ahead=1"},
      // a keep-alive that may have crossed the trigger frees nothing
      {900, "ka", ""},
      {1500, "reg", "SEND 2"},
      {1600, "want 3 c", "WAIT 3 ahead=0"},
      {3000, "reg", "SEND 3", 8000}}},
    {"the request in flight asked again is answered again, not triggered again",
     {{0, "want 1 a", "SEND 1"},
      {1000, "want 1 a", "RESEND 1"},
      // a new request from the same viewer (its trigger lost) waits its turn
      {5000, "want 1 b", "WAIT 1 ahead=0"},
      {5001, "tick", "LOST 1, SEND 1"}}},
    {"the queue's bound refuses the next viewer with the count",
     {{0, "want 1 a", "SEND 1"},
      {1, "want 2 b", "WAIT 2 ahead=0"},
      {2, "want 3 c", "WAIT 3 ahead=1"},
      {3, "want 4 d", "FULL 4 waiting=2"},
      {4, "want 2 b", "WAIT 2 ahead=0"}}},
    {"a viewer that stops asking is dropped; the one behind moves up",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {20, "want 3 c", "WAIT 3 ahead=1"},
      {1020, "want 3 c", "WAIT 3 ahead=1"},
      {2020, "want 3 c", "WAIT 3 ahead=1"},
      {3510, "tick", "GONE 2", 5000},
      {3600, "want 3 c", "WAIT 3 ahead=0"},
      {4000, "reg", "SEND 3"}}},
    {"a trigger unanswered within its bound counts as lost: the next goes to the same endpoint",
     {{0, "want 1 a", "SEND 1"},
      {100, "want 2 b", "WAIT 2 ahead=0"},
      {1100, "want 2 b", "WAIT 2 ahead=0"},
      {2100, "want 2 b", "WAIT 2 ahead=0"},
      {3100, "want 2 b", "WAIT 2 ahead=0"},
      {4100, "want 2 b", "WAIT 2 ahead=0"},
      {4999, "tick", ""},
      {5000, "tick", "LOST 1, SEND 2", 10000}}},
    {"two triggers lost in a row hold the camera until it shows itself",
     {{0, "want 1 a", "SEND 1"},
      {5000, "want 1 b", "WAIT 1 ahead=0"},
      {5000, "tick", "LOST 1, SEND 1"},
      {6000, "want 2 c", "WAIT 2 ahead=0"},
      {7000, "want 2 c", "WAIT 2 ahead=0"},
      {8000, "want 2 c", "WAIT 2 ahead=0"},
      {9000, "want 2 c", "WAIT 2 ahead=0"},
      {10000, "want 2 c", "WAIT 2 ahead=0"},
      {10000, "tick", "HELD 1"},
      {11000, "want 2 c", "WAIT 2 ahead=0"},
      {11500, "ka", "SEND 2"}}},
    {"a datagram from the camera between lost triggers shows its endpoint alive",
     {{0, "want 1 a", "SEND 1"},
      {5000, "want 1 b", "WAIT 1 ahead=0"},
      {5000, "tick", "LOST 1, SEND 1"},
      {5500, "ka", ""},
      {7000, "want 2 c", "WAIT 2 ahead=0"},
      {8000, "want 2 c", "WAIT 2 ahead=0"},
      {9000, "want 2 c", "WAIT 2 ahead=0"},
      {10000, "want 2 c", "WAIT 2 ahead=0"},
      {10000, "tick", "LOST 1, SEND 2"}}},
    {"a camera showing itself from a new endpoint lost the trigger in flight",
     {{0, "want 1 a", "SEND 1"},
      {100, "want 2 b", "WAIT 2 ahead=0"},
      {900, "moved", "LOST 1, SEND 2"},
      {1000, "want 1 a", "WAIT 1 ahead=0"},
      {1500, "reg", "SEND 1"}}},
    {"the viewer in flight asking anew keeps its place ahead of those who came after",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {20, "want 3 c", "WAIT 3 ahead=1"},
      {3000, "want 2 b", "WAIT 2 ahead=0"},
      {3000, "want 3 c", "WAIT 3 ahead=1"},
      {5000, "want 1 d", "WAIT 1 ahead=0"},
      {5100, "want 2 b", "WAIT 2 ahead=1"},
      {5200, "reg", "SEND 1"},
      // its newer request is the one in flight
      {5300, "want 1 d", "RESEND 1"},
      {5400, "want 2 b", "WAIT 2 ahead=0"}}},
    {"a registration again from where the trigger went: the camera never took it; it goes again",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {250, "again", "REPEAT 1", 3510},
      // the bound counts from the repeat
      {3000, "want 2 b", "WAIT 2 ahead=0", 5250},
      {5249, "tick", ""},
      {5250, "want 2 b", "WAIT 2 ahead=0"},
      {5250, "tick", "LOST 1, SEND 2"}}},
    {"a registration again after the viewer asked anew sends its newer request",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {3000, "want 2 b", "WAIT 2 ahead=0"},
      {5000, "want 1 c", "WAIT 1 ahead=0"},
      {5100, "again", "SEND 1"},
      {5200, "want 1 c", "RESEND 1"},
      {5300, "want 2 b", "WAIT 2 ahead=0"}}},
    {"a keep-alive well after the trigger: the camera still waits where it went; it goes again",
     {{0, "want 1 a", "SEND 1"},
      {10, "want 2 b", "WAIT 2 ahead=0"},
      {1000, "want 2 b", "WAIT 2 ahead=0"},
      {1500, "ka", "REPEAT 1"},
      {2000, "want 2 b", "WAIT 2 ahead=0"},
      {3000, "reg", "SEND 2"}}},
    {"a keep-alive well after the trigger, its viewer having asked anew: its newer request goes",
     {{0, "want 1 a", "SEND 1"},
      {5000, "want 1 b", "WAIT 1 ahead=0"},
      {5001, "ka", "SEND 1"},
      {5100, "want 1 b", "RESEND 1"}}},
    {"a registration again with nothing in flight is a registration",
     {{0, "want 1 a", "SEND 1"},
      {2000, "reg", ""},
      {2200, "again", ""},
      {2300, "want 2 b", "SEND 2"}}},
    {"a camera quiet for longer than a keep-alive period waits for its next datagram",
     {{0, "want 1 a 25001", "WAIT 1 ahead=0"},
      {1000, "want 1 a 26001", "WAIT 1 ahead=0"},
      {1500, "reg", "SEND 1"},
      {1600, "want 2 b 25000", "WAIT 2 ahead=0"},
      {2000, "reg", "SEND 2"}}},
};

TEST(TriggerQueue, Scenes) {
    for (const Scene &scene : kScenes) {
        SCOPED_TRACE(scene.name);
        TriggerQueue q(limits());
        for (const Step &st : scene.steps) {
            SCOPED_TRACE(std::to_string(st.t) + " " + st.event);
            EXPECT_EQ(shown_actions(run_event(q, st)), st.expect);
            if (st.deadline != -2) {
                EXPECT_EQ(q.next_deadline(), st.deadline);
            }
        }
    }
}

} // namespace
