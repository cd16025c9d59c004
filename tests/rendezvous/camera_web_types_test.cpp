// The lab camera's web server names each file's type as a camera's server
// does, so that a browser reaching it through kivview's proxy shows a page
// or a picture instead of offering a download; its start page is a page.
#include "camera_web/camera_web.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The Content-Type of the answer to GET path, or "" when it has none.
std::string content_type(const CameraWeb &web, const std::string &path, int *status) {
    std::string resp;
    *status = 0;
    if (camera_web_fetch(web.port, "GET " + path + " HTTP/1.0\r\n\r\n", &resp, 5000) != 0)
        return "";
    *status = atoi(resp.c_str() + resp.find(' ') + 1);
    size_t at = resp.find("\r\nContent-Type: ");
    if (at == std::string::npos || at > resp.find("\r\n\r\n"))
        return "";
    at += 16;
    return resp.substr(at, resp.find("\r\n", at) - at);
}

TEST(CameraWebTypes, EachKindOfFileHasItsType) {
    CameraWebServer server;
    ASSERT_TRUE(server.ok);
    const struct {
        const char *file, *type;
    } cases[] = {
        {"page.html", "text/html; charset=utf-8"},
        {"page.htm", "text/html; charset=utf-8"},
        {"style.css", "text/css"},
        {"viewer.js", "text/javascript"},
        {"picture.jpg", "image/jpeg"},
        {"picture.jpeg", "image/jpeg"},
        {"logo.png", "image/png"},
        {"stream.mjpg", "video/x-motion-jpeg"},
        {"sound.wav", "audio/wav"},
        {"sound.au", "audio/basic"},
        {"sound.aac", "audio/aac"},
        {"clip.avi", "video/x-msvideo"},
        {"clip.mp4", "video/mp4"},
        {"firmware.bin", "application/octet-stream"},
        {"noextension", "application/octet-stream"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(camera_web_put(server.web, std::string("blob/") + c.file, "x"));
        int status = 0;
        EXPECT_EQ(content_type(server.web, std::string("/blob/") + c.file, &status), c.type);
        EXPECT_EQ(status, 200);
    }
    // The camera's start page, which a browser opens first.
    int status = 0;
    EXPECT_EQ(content_type(server.web, "/", &status), "text/html; charset=utf-8");
    EXPECT_EQ(status, 200);
}

} // namespace
