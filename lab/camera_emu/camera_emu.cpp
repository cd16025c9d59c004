#include "camera_emu/camera_emu.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kivlab {
namespace {

std::string sys_error(const char *what, key_t key) {
    char buf[160];
    snprintf(buf, sizeof buf, "%s (key 0x%X): %s", what, static_cast<unsigned>(key),
             strerror(errno));
    return buf;
}

// 1 removed, 0 there was none, -1 failed.
int remove_key(key_t key, std::string *err) {
    int id = shmget(key, 0, 0);
    if (id < 0)
        return errno == ENOENT ? 0 : (err ? *err = sys_error("shmget", key), -1 : -1);
    if (shmctl(id, IPC_RMID, nullptr) != 0) {
        if (err)
            *err = sys_error("shmctl IPC_RMID", key);
        return -1;
    }
    return 1;
}

// A text field runs from off to limit (the next field or the segment end).
bool put_text(unsigned char *base, size_t size, size_t off, size_t limit, const std::string &v,
              const char *name, std::string *err) {
    if (off >= size)
        return true; // the field lies outside this (deliberately short) segment
    if (limit > size)
        limit = size;
    if (v.size() + 1 > limit - off) {
        if (err)
            *err = std::string(name) + " is too long for its field (" +
                   std::to_string(limit - off - 1) + " characters at most)";
        return false;
    }
    memcpy(base + off, v.c_str(), v.size() + 1);
    return true;
}

void put_u16(unsigned char *base, size_t size, size_t off, int v) {
    if (off + 2 > size)
        return;
    uint16_t u = static_cast<uint16_t>(v);
    memcpy(base + off, &u, sizeof u);
}

int make(key_t key, size_t size, std::string *err, unsigned char **mem) {
    int id = shmget(key, size, IPC_CREAT | IPC_EXCL | 0666);
    if (id < 0) {
        if (err) {
            char buf[96];
            snprintf(buf, sizeof buf, "a segment with key 0x%X exists already",
                     static_cast<unsigned>(key));
            *err = errno == EEXIST ? buf : sys_error("shmget create", key);
        }
        return -1;
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        if (err)
            *err = sys_error("shmat", key);
        shmctl(id, IPC_RMID, nullptr);
        return -1;
    }
    memset(p, 0, size);
    *mem = static_cast<unsigned char *>(p);
    return 0;
}

} // namespace

int emu_create(const CameraIdentity &id, bool replace, std::string *err) {
    if (replace && emu_remove(err) != 0)
        return -1;
    if (id.http_port < 0 || id.http_port > 65535 || id.rtsp_port < 0 || id.rtsp_port > 65535) {
        if (err)
            *err = "ports must be 0 to 65535";
        return -1;
    }
    if (id.make_sysinfo) {
        unsigned char *m = nullptr;
        if (make(kSysInfoKey, id.sysinfo_size, err, &m) != 0)
            return -1;
        size_t n = id.sysinfo_size;
        put_u16(m, n, kHttpPortOff, id.http_port);
        bool good = put_text(m, n, kLoginOff, kPasswordOff, id.login, "login", err) &&
                    put_text(m, n, kPasswordOff, n, id.password, "password", err);
        shmdt(m);
        if (!good) {
            remove_key(kSysInfoKey, nullptr);
            return -1;
        }
    }
    if (id.make_extra) {
        unsigned char *m = nullptr;
        // Only what this call made is taken back: with make_sysinfo off the
        // SysInfo segment there is someone else's.
        if (make(kExtraInfoKey, id.extra_size, err, &m) != 0) {
            if (id.make_sysinfo)
                remove_key(kSysInfoKey, nullptr);
            return -1;
        }
        size_t n = id.extra_size;
        bool good =
            put_text(m, n, kHwVersionOff, kNameOff, id.hw_version, "hardware version", err) &&
            put_text(m, n, kNameOff, kRtspPortOff, id.name, "name", err);
        put_u16(m, n, kRtspPortOff, id.rtsp_port);
        shmdt(m);
        if (!good) {
            remove_key(kExtraInfoKey, nullptr);
            if (id.make_sysinfo)
                remove_key(kSysInfoKey, nullptr);
            return -1;
        }
    }
    return 0;
}

int emu_remove_segments(bool sysinfo, bool extra, int *removed, std::string *err) {
    int a = sysinfo ? remove_key(kSysInfoKey, err) : 0;
    int b = extra ? remove_key(kExtraInfoKey, err) : 0;
    if (removed)
        *removed = (a > 0) + (b > 0);
    return a >= 0 && b >= 0 ? 0 : -1;
}

int emu_remove(std::string *err) {
    return emu_remove_segments(true, true, nullptr, err);
}

std::string emu_describe(const CameraIdentity &id) {
    std::string out;
    char line[512];
    if (id.make_sysinfo) {
        snprintf(
            line, sizeof line,
            "SysInfo key 0x%X size %zu: http port %d, login \"%s\", password (%zu characters)\n",
            static_cast<unsigned>(kSysInfoKey), id.sysinfo_size, id.http_port, id.login.c_str(),
            id.password.size());
        out += line;
    }
    if (id.make_extra) {
        snprintf(
            line, sizeof line,
            "Extra_Info key 0x%X size %zu: hardware version \"%s\", name \"%s\", rtsp port %d\n",
            static_cast<unsigned>(kExtraInfoKey), id.extra_size, id.hw_version.c_str(),
            id.name.c_str(), id.rtsp_port);
        out += line;
    }
    return out;
}

EmulatedCamera::EmulatedCamera(const CameraIdentity &id) {
    ok_ = emu_create(id, true, &err_) == 0;
}

EmulatedCamera::~EmulatedCamera() {
    emu_remove(nullptr);
}

} // namespace kivlab
