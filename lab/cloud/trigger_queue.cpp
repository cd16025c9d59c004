#include "cloud/trigger_queue.h"

#include <algorithm>
#include <iterator>

namespace kivlab {

namespace {

bool same_viewer(const QueuedViewer &a, const QueuedViewer &b) {
    return a.from.sin_addr.s_addr == b.from.sin_addr.s_addr && a.from.sin_port == b.from.sin_port;
}

QueueAction action(QueueAction::Kind kind, const std::string &camera, const QueuedViewer &v,
                   int ahead = 0) {
    QueueAction a;
    a.kind = kind;
    a.camera = camera;
    a.viewer = v;
    a.ahead = ahead;
    return a;
}

} // namespace

int trigger_bound_ms(int punchingtime_ms) {
    // The camera's opening (two probes, 100 ms), its window, the new port's
    // announcements (200 ms) and listening window (up to 2 s), its wait for
    // a registration's answer before it repeats it (10 s), and 700 ms for
    // the registration to cross a slow link.
    return 100 + std::max(punchingtime_ms, 0) + 2200 + 10000 + 700;
}

void TriggerQueue::send_next(const std::string &camera, Line &line, long long now,
                             std::vector<QueueAction> *out) {
    if (line.in_flight || line.doubtful || line.queue.empty())
        return;
    line.flying = line.queue.front().viewer;
    line.queue.pop_front();
    line.in_flight = true;
    line.sent = now;
    out->push_back(action(QueueAction::SEND, camera, line.flying));
    // The others learn their new places when they next ask.
}

std::vector<QueueAction> TriggerQueue::want(const QueuedViewer &v, long long quiet_ms,
                                            long long now) {
    std::vector<QueueAction> out;
    const std::string &camera = v.want.camera;
    Line &line = lines_[camera];
    // The same request again (its GO lost, or sent before the viewer heard
    // it): the camera has its trigger already.
    if (line.in_flight && same_viewer(line.flying, v) && line.flying.want.nonce == v.want.nonce) {
        out.push_back(action(QueueAction::RESEND, camera, line.flying));
        return out;
    }
    // A new request from the viewer whose request is in flight: the camera
    // showed it no sign in time. It keeps its place, first in line, rather
    // than waiting behind everyone who came after it.
    if (line.in_flight && same_viewer(line.flying, v) &&
        (line.queue.empty() || !same_viewer(line.queue.front().viewer, v)))
        line.queue.push_front({v, now});
    if (!line.in_flight && line.queue.empty() && quiet_ms > limits_.camera_quiet_ms)
        line.doubtful = true;
    for (size_t i = 0; i < line.queue.size(); ++i) {
        Waiting &w = line.queue[i];
        if (same_viewer(w.viewer, v)) {
            w.viewer = v; // its latest request (and probe nonce) stands
            w.asked = now;
            out.push_back(action(QueueAction::WAIT, camera, v, int(i)));
            return out;
        }
    }
    if (int(line.queue.size()) >= limits_.per_camera) {
        out.push_back(action(QueueAction::FULL, camera, v, int(line.queue.size())));
        return out;
    }
    line.queue.push_back({v, now});
    send_next(camera, line, now, &out);
    if (out.empty())
        out.push_back(action(QueueAction::WAIT, camera, v, int(line.queue.size()) - 1));
    return out;
}

std::vector<QueueAction> TriggerQueue::heard(const std::string &camera, bool registration,
                                             long long now) {
    std::vector<QueueAction> out;
    auto it = lines_.find(camera);
    if (it == lines_.end())
        return out;
    Line &line = it->second;
    if (!registration && line.in_flight && now - line.sent >= limits_.still_waiting_ms)
        return not_taken(camera, line, now);
    line.lost = 0;
    line.doubtful = false;
    // A keep-alive soon after the trigger may have crossed it; only a
    // registration shows the camera's pass is over.
    if (registration)
        line.in_flight = false;
    send_next(camera, line, now, &out);
    return out;
}

std::vector<QueueAction> TriggerQueue::not_taken(const std::string &camera, Line &line,
                                                 long long now) {
    line.lost = 0;
    line.doubtful = false;
    if (!line.queue.empty() && same_viewer(line.queue.front().viewer, line.flying)) {
        // Its viewer asked anew and no longer waits for the old one.
        line.in_flight = false;
        std::vector<QueueAction> out;
        send_next(camera, line, now, &out);
        return out;
    }
    line.sent = now;
    return {action(QueueAction::REPEAT, camera, line.flying)};
}

std::vector<QueueAction> TriggerQueue::registered_again(const std::string &camera, long long now) {
    auto it = lines_.find(camera);
    if (it == lines_.end() || !it->second.in_flight)
        return heard(camera, true, now);
    return not_taken(camera, it->second, now);
}

std::vector<QueueAction> TriggerQueue::moved(const std::string &camera, long long now) {
    std::vector<QueueAction> out;
    auto it = lines_.find(camera);
    if (it == lines_.end())
        return out;
    Line &line = it->second;
    if (line.in_flight)
        out.push_back(action(QueueAction::LOST, camera, line.flying));
    line.in_flight = false;
    line.lost = 0;
    line.doubtful = false;
    send_next(camera, line, now, &out);
    return out;
}

std::vector<QueueAction> TriggerQueue::tick(long long now) {
    std::vector<QueueAction> out;
    for (auto it = lines_.begin(); it != lines_.end();) {
        Line &line = it->second;
        auto &q = line.queue;
        for (auto w = q.begin(); w != q.end();) {
            if (now - w->asked < limits_.viewer_gone_ms) {
                ++w;
                continue;
            }
            out.push_back(action(QueueAction::GONE, it->first, w->viewer));
            w = q.erase(w);
        }
        if (line.in_flight && now - line.sent >= limits_.trigger_ms) {
            line.in_flight = false;
            if (++line.lost >= limits_.lost_in_a_row)
                line.doubtful = true;
            out.push_back(action(QueueAction::LOST, it->first, line.flying));
            out.back().held = line.doubtful;
        }
        send_next(it->first, line, now, &out);
        if (!line.in_flight && !line.doubtful && q.empty() && line.lost == 0)
            it = lines_.erase(it);
        else
            ++it;
    }
    return out;
}

long long TriggerQueue::next_deadline() const {
    long long next = -1;
    auto earliest = [&](long long t) { next = next < 0 ? t : std::min(next, t); };
    for (const auto &[camera, line] : lines_) {
        if (line.in_flight)
            earliest(line.sent + limits_.trigger_ms);
        for (const Waiting &w : line.queue)
            earliest(w.asked + limits_.viewer_gone_ms);
    }
    return next;
}

int TriggerQueue::waiting(const std::string &camera) const {
    auto it = lines_.find(camera);
    return it == lines_.end() ? 0 : int(it->second.queue.size());
}

bool TriggerQueue::unsure(const std::string &camera) const {
    auto it = lines_.find(camera);
    return it != lines_.end() &&
           (it->second.in_flight || it->second.lost > 0 || it->second.doubtful);
}

bool TriggerQueue::doubtful(const std::string &camera) const {
    auto it = lines_.find(camera);
    return it != lines_.end() && it->second.doubtful;
}

} // namespace kivlab
