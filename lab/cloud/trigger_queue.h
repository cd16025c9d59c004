// One request in flight per camera. A camera takes one viewer request per
// rendezvous pass and then registers again from a new socket; a trigger
// sent before that registration lands on a socket that is closed or belongs
// to a session, and is lost. So the server sends a camera's next trigger
// only once the camera has registered again (or the one in flight has
// plainly been lost), and holds the other viewers' requests in a queue of
// that camera, first come, first served.
//
// Pure: the server reports what it heard, at which time (monotonic
// milliseconds), and carries out the actions; next_deadline says when
// tick must run. Nothing survives the server: viewers keep asking.
#pragma once

#include "cloud/viewer_protocol.h"

#include <netinet/in.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace kivlab {

struct QueueLimits {
    int per_camera = 64;
    // How long a trigger may go without the camera's next registration
    // before it counts as lost (trigger_bound_ms): the camera's pass and
    // its next registration, also when that registration is lost once and
    // the camera repeats it.
    int trigger_ms = 15000;
    // A waiting viewer asks again every second; one unheard for this long
    // has given up.
    int viewer_gone_ms = 3500;
    // A camera sends a keep-alive after 20 s of silence: one unheard for
    // longer has lost a datagram or its NAT mapping, and its endpoint is
    // not worth a trigger until it shows itself again.
    int camera_quiet_ms = 25000;
    // A keep-alive the camera sent this long after a trigger went out comes
    // from the socket the trigger went to, still waiting: the trigger never
    // reached it (a router that forgot its mapping and took it back under
    // the same port). Longer than a datagram's way there and back, so that
    // a keep-alive crossing the trigger does not count.
    int still_waiting_ms = 1000;
    // Triggers lost one after another with nothing heard from the camera
    // between them: its endpoint is stale rather than a datagram lost.
    int lost_in_a_row = 2;
};

// The trigger's bound for a request's punching window: the camera's
// opening and window, its new local port's check (announcements and a
// listening window of up to two seconds), the ten seconds it waits for the
// answer to its registration before it sends it again, and a round trip
// with room for a slow link. A bound that left out the repeat took one
// lost registration for a lost trigger, and spent the next viewer's
// trigger on the socket the camera had just left.
int trigger_bound_ms(int punchingtime_ms);

struct QueuedViewer {
    sockaddr_in from{};
    ViewerWant want;
};

struct QueueAction {
    enum Kind {
        SEND,   // send this viewer's request to the camera now
        RESEND, // the viewer repeats the request in flight: its GO again, no new trigger
        REPEAT, // the camera never took the trigger in flight: send it the same again
        WAIT,   // tell the viewer it waits, `ahead` requests before it
        FULL,   // refuse: the camera's queue is full
        LOST,   // (for the log) the viewer's trigger went unanswered; held: the
                // camera's requests now wait for its next datagram
        GONE,   // (for the log) the viewer stopped asking and lost its place
    } kind = SEND;
    std::string camera;
    QueuedViewer viewer;
    int ahead = 0;
    bool held = false;
};

class TriggerQueue {
  public:
    explicit TriggerQueue(QueueLimits limits = {}) : limits_(limits) {}

    // A viewer's request for a camera that is known and on line. quiet_ms:
    // how long the server's records say the camera has been silent.
    std::vector<QueueAction> want(const QueuedViewer &v, long long quiet_ms, long long now);
    // A datagram from the camera; registration: from the new socket of its
    // next pass, which ends the trigger in flight. A keep-alive well after
    // the trigger went out shows the camera never had it (see
    // registered_again).
    std::vector<QueueAction> heard(const std::string &camera, bool registration, long long now);
    // A registration from the very endpoint the trigger in flight went to:
    // the camera was still waiting for the answer to that registration
    // (lost, or overtaken) and took the trigger for it, or never had it.
    // Its pass has not begun: the trigger goes again, to the same viewer,
    // unless that viewer has asked anew meanwhile.
    std::vector<QueueAction> registered_again(const std::string &camera, long long now);
    // The camera showed itself from a new endpoint without registering (a
    // router that forgot its mapping): a trigger in flight went to the old
    // one and is lost; the next goes to the new one.
    std::vector<QueueAction> moved(const std::string &camera, long long now);
    // Lost triggers and viewers that gave up.
    std::vector<QueueAction> tick(long long now);
    // When tick has something to do; -1 for never.
    long long next_deadline() const;

    // How many wait for the camera (not counting the request in flight).
    int waiting(const std::string &camera) const;
    // Whether the camera is held until its next datagram.
    bool doubtful(const std::string &camera) const;
    // Whether a trigger to the camera is in flight or went unanswered since
    // it last showed itself: a new endpoint of its address may be its own.
    bool unsure(const std::string &camera) const;

  private:
    struct Waiting {
        QueuedViewer viewer;
        long long asked = 0; // last heard asking
    };
    struct Line {
        bool in_flight = false;
        long long sent = 0;
        QueuedViewer flying;
        int lost = 0;          // triggers lost in a row
        bool doubtful = false; // held until the camera's next datagram
        std::deque<Waiting> queue;
    };

    std::vector<QueueAction> not_taken(const std::string &camera, Line &line, long long now);
    void send_next(const std::string &camera, Line &line, long long now,
                   std::vector<QueueAction> *out);

    QueueLimits limits_;
    std::map<std::string, Line> lines_;
};

} // namespace kivlab
