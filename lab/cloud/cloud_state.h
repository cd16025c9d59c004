// What the lab's cloud server remembers of each camera, kept in SQLite so
// that a restarted server still reaches cameras that registered before.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

namespace kivlab {

struct CameraRecord {
    std::string id;
    std::string ip; // public endpoint: the registration's source
    int port = 0;
    std::string lanip; // what the camera reported of its LAN
    int lanport = 0;
    long long last_seen = 0; // calendar seconds of the last registration or keep-alive
};

class CloudState {
  public:
    // path: a database file (created when missing), or "" for memory only.
    // ok() tells whether it opened; error() says why not.
    explicit CloudState(const std::string &path);
    ~CloudState();
    CloudState(const CloudState &) = delete;
    CloudState &operator=(const CloudState &) = delete;

    bool ok() const { return db_ != nullptr; }
    const std::string &error() const { return error_; }

    bool save(const CameraRecord &cam);
    std::optional<CameraRecord> find(const std::string &id);
    // The cameras last seen behind the public address ip.
    std::vector<CameraRecord> at_address(const std::string &ip);
    // Marks the camera registered from ip:port as present at now; returns
    // its ID, or nullopt when no camera registered from there.
    std::optional<std::string> touch(const std::string &ip, int port, long long now);

  private:
    sqlite3 *db_ = nullptr;
    std::string error_;
};

} // namespace kivlab
