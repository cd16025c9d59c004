#include "cloud/cloud_state.h"

namespace kivlab {

namespace {

// Prepared statement that finalizes itself.
struct Stmt {
    sqlite3_stmt *s = nullptr;
    Stmt(sqlite3 *db, const char *sql) { sqlite3_prepare_v2(db, sql, -1, &s, nullptr); }
    ~Stmt() { sqlite3_finalize(s); }
    explicit operator bool() const { return s != nullptr; }
    void text(int i, const std::string &v) {
        sqlite3_bind_text(s, i, v.c_str(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    }
    void integer(int i, long long v) { sqlite3_bind_int64(s, i, v); }
    std::string column_text(int i) {
        const unsigned char *t = sqlite3_column_text(s, i);
        return t ? reinterpret_cast<const char *>(t) : "";
    }
};

} // namespace

CloudState::CloudState(const std::string &path) {
    sqlite3 *db = nullptr;
    int rc = sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
        error_ = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        sqlite3_close(db);
        return;
    }
    char *err = nullptr;
    rc = sqlite3_exec(db,
                      "CREATE TABLE IF NOT EXISTS camera ("
                      " id TEXT PRIMARY KEY, ip TEXT NOT NULL, port INTEGER NOT NULL,"
                      " lanip TEXT NOT NULL, lanport INTEGER NOT NULL,"
                      " last_seen INTEGER NOT NULL);"
                      "CREATE INDEX IF NOT EXISTS camera_endpoint ON camera (ip, port);",
                      nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        error_ = err ? err : sqlite3_errstr(rc);
        sqlite3_free(err);
        sqlite3_close(db);
        return;
    }
    db_ = db;
}

CloudState::~CloudState() {
    sqlite3_close(db_);
}

bool CloudState::save(const CameraRecord &cam) {
    // One endpoint belongs to one camera: an ID that moved to the endpoint
    // of another takes it over.
    Stmt del(db_, "DELETE FROM camera WHERE ip = ?1 AND port = ?2 AND id <> ?3");
    Stmt put(db_, "INSERT OR REPLACE INTO camera (id, ip, port, lanip, lanport, last_seen) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!del || !put)
        return false;
    del.text(1, cam.ip);
    del.integer(2, cam.port);
    del.text(3, cam.id);
    if (sqlite3_step(del.s) != SQLITE_DONE)
        return false;
    put.text(1, cam.id);
    put.text(2, cam.ip);
    put.integer(3, cam.port);
    put.text(4, cam.lanip);
    put.integer(5, cam.lanport);
    put.integer(6, cam.last_seen);
    return sqlite3_step(put.s) == SQLITE_DONE;
}

namespace {

CameraRecord read_camera(Stmt &q) {
    CameraRecord c;
    c.id = q.column_text(0);
    c.ip = q.column_text(1);
    c.port = sqlite3_column_int(q.s, 2);
    c.lanip = q.column_text(3);
    c.lanport = sqlite3_column_int(q.s, 4);
    c.last_seen = sqlite3_column_int64(q.s, 5);
    return c;
}

} // namespace

std::optional<CameraRecord> CloudState::find(const std::string &id) {
    Stmt q(db_, "SELECT id, ip, port, lanip, lanport, last_seen FROM camera WHERE id = ?1");
    if (!q)
        return std::nullopt;
    q.text(1, id);
    if (sqlite3_step(q.s) != SQLITE_ROW)
        return std::nullopt;
    return read_camera(q);
}

std::vector<CameraRecord> CloudState::at_address(const std::string &ip) {
    std::vector<CameraRecord> out;
    Stmt q(db_, "SELECT id, ip, port, lanip, lanport, last_seen FROM camera WHERE ip = ?1");
    if (!q)
        return out;
    q.text(1, ip);
    while (sqlite3_step(q.s) == SQLITE_ROW)
        out.push_back(read_camera(q));
    return out;
}

std::optional<std::string> CloudState::touch(const std::string &ip, int port, long long now) {
    Stmt up(db_, "UPDATE camera SET last_seen = ?3 WHERE ip = ?1 AND port = ?2 RETURNING id");
    if (!up)
        return std::nullopt;
    up.text(1, ip);
    up.integer(2, port);
    up.integer(3, now);
    if (sqlite3_step(up.s) != SQLITE_ROW)
        return std::nullopt;
    std::string id = up.column_text(0);
    while (sqlite3_step(up.s) == SQLITE_ROW) {
    }
    return id;
}

} // namespace kivlab
