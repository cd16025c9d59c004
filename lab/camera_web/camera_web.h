// The camera's web server for tests and benchmarks: lighttpd on 127.0.0.1
// with a port chosen at run time and its default keep-alive, CGI commands,
// pictures, HTTP Basic and Digest protected paths and a two-way-audio
// endpoint.
//
// Paths served (docroot is <dir>/www), each with its type
// (mimetypes.conf):
//   /, /index.html                  the camera's start page
//   /snapshot.jpg                   a small JPEG picture
//   /cgi-bin/get_status.cgi         a short text answer (echoes the query)
//   /cgi-bin/getEventJPEG.cgi       the event picture, larger than 131072 bytes
//   /eventRec/clip.avi              an event recording (random bytes)
//   /cgi-bin/admin/set_params.cgi   HTTP Basic protected (user/password below)
//   /digest/snapshot.jpg            HTTP Digest protected
//   /cgi-bin/talk.cgi               two-way audio: answers at once, then writes
//                                   the request body as it arrives to audio_file
//   /blob/<name>                    files a caller creates with camera_web_put
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <string_view>

struct CameraWeb {
    pid_t pid = -1;
    uint16_t port = 0;
    std::string dir;        // scratch directory, removed by camera_web_stop
    std::string docroot;    // dir + "/www"
    std::string audio_file; // where talk.cgi writes the request body
    std::string error_log;
    std::string user = "admin";
    std::string password = "lab-secret";
};

// Starts lighttpd; 0 when it answers requests, -1 otherwise (nothing is
// left running and the scratch directory is removed).
int camera_web_start(CameraWeb *web);

// Stops lighttpd (and its CGI children) and removes the scratch directory.
void camera_web_stop(CameraWeb *web);

// Writes docroot/<rel> (directories below docroot must exist or be "blob").
bool camera_web_put(const CameraWeb &web, const std::string &rel, const std::string &data);

// The bytes of one of the pictures the server hands out ("snapshot.jpg",
// "event.jpg"), for comparing with what arrived.
bool camera_web_media(const char *name, std::string *out);

// One request on a fresh connection to 127.0.0.1:port, read until the
// server closes. 0 on success, -1 on connect/send failure or time-out.
// lighttpd keeps HTTP/1.1 connections open (its default keep-alive), so a
// request that is to end quickly is HTTP/1.0 or says "Connection: close".
int camera_web_fetch(uint16_t port, std::string_view request, std::string *response,
                     int timeout_ms);

// RAII owner for test fixtures.
struct CameraWebServer {
    CameraWeb web;
    bool ok = false;
    CameraWebServer() { ok = camera_web_start(&web) == 0; }
    ~CameraWebServer() { camera_web_stop(&web); }
    CameraWebServer(const CameraWebServer &) = delete;
    CameraWebServer &operator=(const CameraWebServer &) = delete;
};
