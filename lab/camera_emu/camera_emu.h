// The camera platform's two identity segments, made for a lab or a test.
//
// The keys are fixed, so only one emulated camera exists per IPC namespace
// at a time; tests that create one run in a namespace of their own.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace kivlab {

constexpr key_t kSysInfoKey = 0xC54BE5;
constexpr key_t kExtraInfoKey = 0xABCD;

// Field offsets in the segments.
constexpr size_t kHttpPortOff = 200;  // SysInfo, 16-bit native order
constexpr size_t kLoginOff = 3840;    // SysInfo, text
constexpr size_t kPasswordOff = 3873; // SysInfo, text
constexpr size_t kHwVersionOff = 88;  // Extra_Info, text
constexpr size_t kNameOff = 480;      // Extra_Info, text
constexpr size_t kRtspPortOff = 4970; // Extra_Info, 16-bit native order

constexpr size_t kSysInfoSize = 4896;               // what the agent asks for
constexpr size_t kExtraInfoSize = kRtspPortOff + 2; // covers the RTSP port

struct CameraIdentity {
    int http_port = 80;
    std::string login = "admin";
    std::string password = "secret";
    std::string hw_version = "V1.0.0";
    std::string name = "Lab camera";
    int rtsp_port = 554;
    // Sizes to create the segments with; smaller ones model a platform
    // whose segment does not hold every field (the fields that do not fit
    // are left out).
    size_t sysinfo_size = kSysInfoSize;
    size_t extra_size = kExtraInfoSize;
    bool make_sysinfo = true;
    bool make_extra = true;
};

// Creates the segments. Existing segments under the keys are refused
// unless replace is set (then they are removed first). 0, or -1 with *err.
int emu_create(const CameraIdentity &id, bool replace, std::string *err);

// Removes whichever of the two segments exists. 0, or -1 with *err.
int emu_remove(std::string *err);

// Removes the chosen segments where they exist; *removed (when not null)
// counts those that were. 0, or -1 with *err.
int emu_remove_segments(bool sysinfo, bool extra, int *removed, std::string *err);

// One line per segment describing what emu_create made (password masked).
std::string emu_describe(const CameraIdentity &id);

// Creates on construction (replacing leftovers), removes on destruction.
class EmulatedCamera {
  public:
    explicit EmulatedCamera(const CameraIdentity &id = {});
    ~EmulatedCamera();
    EmulatedCamera(const EmulatedCamera &) = delete;
    EmulatedCamera &operator=(const EmulatedCamera &) = delete;
    bool ok() const { return ok_; }
    const std::string &error() const { return err_; }

  private:
    bool ok_ = false;
    std::string err_;
};

} // namespace kivlab
