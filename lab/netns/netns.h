// Network namespaces, veth pairs, bridges, taps, addresses and routes for
// the lab's worlds, tests and benchmarks, made so that a crash leaves
// nothing behind.
//
// A run owns a ledger file. Every namespace is named <prefix><host>, and
// every namespace, IPC namespace and scratch directory is written to the
// ledger before it is made, so removing what a ledger names (netrun_remove)
// after a crash at any point removes everything the run made: first the
// processes inside its namespaces, then the namespaces themselves, which
// take their interfaces with them. Interfaces are only ever made inside a
// run's namespaces, never in the caller's.
//
// A run with an owner pid is garbage once that process is gone: the next
// run opened by anyone sweeps it (netrun_sweep). A run without an owner
// (a world that outlives the command that built it) stays until removed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivlab {

struct NetRun {
    std::string prefix; // every namespace's name starts with it
    std::string ledger; // what the run made, one item a line
};

// Where private runs keep their ledgers, and what netrun_sweep scans.
constexpr const char *kNetRunDir = "/run/kiv-netns";

// Starts a run with the ledger at `ledger` (its directory is made). An
// earlier run with the same ledger is removed first, so a world brought up
// again after a crash starts clean. owner 0: kept until netrun_remove.
// 0, or -1 with *err set.
int netrun_open(NetRun *run, const std::string &prefix, const std::string &ledger, pid_t owner,
                std::string *err);

// A run for one test or benchmark process: prefix <tag><pid>, ledger in
// kNetRunDir, owned by the calling process. Sweeps dead owners' runs first.
int netrun_open_private(NetRun *run, const std::string &tag, std::string *err);

// Reads the prefix back from an existing ledger (for commands that act on
// a run another process opened). 0, or -1 when there is no such run.
int netrun_attach(NetRun *run, const std::string &ledger, std::string *err);

// Removes everything the ledger names: processes in the run's namespaces
// get SIGTERM, then SIGKILL after grace_ms; then the namespaces, IPC
// namespaces and directories go, and the ledger last. Safe to repeat, and
// on a ledger that does not exist (0).
int netrun_remove(const std::string &ledger, int grace_ms, std::string *err);

// Removes the runs in dir whose owner process has ended. Returns how many.
int netrun_sweep(const std::string &dir = kNetRunDir);

// The namespace's name and the file that holds it open.
std::string netns_name(const NetRun &run, const std::string &host);
std::string netns_path(const NetRun &run, const std::string &host);
std::string ipcns_path(const NetRun &run, const std::string &host);

// A host: a network namespace with its loopback up; with ipc, also an IPC
// namespace of its own, so System V shared memory made there never meets
// the machine's.
int netns_add(NetRun *run, const std::string &host, bool ipc, std::string *err);
bool netns_has_ipc(const NetRun &run, const std::string &host);

// `ip -n <ns> args...`; its output goes to *out when out is given.
int netns_ip(const NetRun &run, const std::string &host, const std::vector<std::string> &args,
             std::string *err, std::string *out = nullptr);

// A veth pair from host_a's dev_a to host_b's dev_b, both ends up.
int veth_add(const NetRun &run, const std::string &host_a, const std::string &dev_a,
             const std::string &host_b, const std::string &dev_b, std::string *err);
// A bridge, up. Ports are attached with link_master.
int bridge_add(const NetRun &run, const std::string &host, const std::string &dev,
               std::string *err);
// A persistent tap device, up (for user-space switches such as VDE's).
int tap_add(const NetRun &run, const std::string &host, const std::string &dev, std::string *err);
// Moves dev to bridge ("" detaches it).
int link_master(const NetRun &run, const std::string &host, const std::string &dev,
                const std::string &bridge, std::string *err);
int addr_add(const NetRun &run, const std::string &host, const std::string &dev,
             const std::string &cidr, std::string *err);
// Route to dest ("default" or a prefix) through the gateway via.
int route_add(const NetRun &run, const std::string &host, const std::string &dest,
              const std::string &via, std::string *err);
// Route to dest straight out of dev (a LAN without a gateway).
int route_add_dev(const NetRun &run, const std::string &host, const std::string &dest,
                  const std::string &dev, std::string *err);
// Writes one sysctl under /proc/sys/net of the host, e.g.
// ("ipv4/ip_forward", "1").
int netns_sysctl(const NetRun &run, const std::string &host, const std::string &key,
                 const std::string &value, std::string *err);

// Records a scratch directory that netrun_remove deletes.
int netrun_record_dir(const NetRun &run, const std::string &dir, std::string *err);

// Moves the calling thread into the host's network namespace, and its IPC
// namespace when it has one. Keep a handle with netns_save first to come back.
int netns_enter(const NetRun &run, const std::string &host, std::string *err);

// The calling thread's own namespaces, to return to with netns_restore.
struct NetnsHome {
    int net = -1;
    int ipc = -1;
};
int netns_save(NetnsHome *home);
int netns_restore(NetnsHome *home);

// Enters the host's namespaces for one scope (one thread).
class InHost {
  public:
    InHost(const NetRun &run, const std::string &host);
    ~InHost();
    bool ok() const { return ok_; }
    const std::string &error() const { return err_; }
    InHost(const InHost &) = delete;
    InHost &operator=(const InHost &) = delete;

  private:
    NetnsHome home_;
    bool ok_ = false;
    std::string err_;
};

// For a process that wants a namespace only for itself (typically a forked
// child): unshares the network namespace and brings loopback up. It dies
// with the process, so it needs no ledger. Loopback stays down when
// 127.0.0.1 is to be routed elsewhere (a viewer reaching the camera's
// loopback through a tunnel).
int netns_enter_new(std::string *err, bool with_loopback = true);

// Processes whose network (or IPC) namespace is the host's.
std::vector<pid_t> netns_pids(const NetRun &run, const std::string &host);

} // namespace kivlab
