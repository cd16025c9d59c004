/* The camera's RTSP server for tests: a live test pattern at /stream1,
 * RTP over UDP or interleaved in the RTSP connection.
 *
 *   camera-rtsp [--port N] [--width W] [--height H] [--fps F]
 *
 * Binds 127.0.0.1 (port 0: the kernel chooses), then prints "PORT <n>" on
 * standard output and serves until SIGTERM or SIGINT. */
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static gboolean on_signal(gpointer loop) {
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

static int arg_int(int argc, char **argv, const char *name, int def) {
    for (int i = 1; i + 1 < argc; i++)
        if (strcmp(argv[i], name) == 0)
            return atoi(argv[i + 1]);
    return def;
}

int main(int argc, char **argv) {
    gst_init(&argc, &argv);
    int port = arg_int(argc, argv, "--port", 0);
    int width = arg_int(argc, argv, "--width", 320);
    int height = arg_int(argc, argv, "--height", 240);
    int fps = arg_int(argc, argv, "--fps", 15);
    if (port < 0 || port > 65535 || width <= 0 || height <= 0 || fps <= 0) {
        fprintf(stderr, "usage: camera-rtsp [--port N] [--width W] [--height H] [--fps F]\n");
        return 2;
    }

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    char service[16];
    snprintf(service, sizeof service, "%d", port);
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, service);

    char launch[512];
    snprintf(launch, sizeof launch,
             "( videotestsrc is-live=true pattern=smpte ! "
             "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
             "jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26 )",
             width, height, fps);
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_media_factory_set_protocols(factory,
                                         GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    gst_rtsp_mount_points_add_factory(mounts, "/stream1", factory);
    g_object_unref(mounts);

    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "camera-rtsp: cannot listen on 127.0.0.1:%d\n", port);
        return 1;
    }
    printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
