/* The camera's RTSP server for tests: a live test pattern at /stream1,
 * RTP over UDP or interleaved in the RTSP connection.
 *
 *   camera-rtsp [--port N] [--width W] [--height H] [--fps F] (--help: all options)
 *
 * Binds 127.0.0.1 (port 0: the kernel chooses), then prints "PORT <n>" on
 * standard output and serves until SIGTERM or SIGINT. */
#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "support/command_line.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* GLib delivers signals registered with g_unix_signal_add as ordinary main loop events, so this
   runs outside signal context and may call g_main_loop_quit directly. */
static gboolean on_signal(gpointer loop) {
    g_main_loop_quit((GMainLoop *)loop);
    return G_SOURCE_REMOVE;
}

static const char *const prog = "camera-rtsp";

static void usage(FILE *to) {
    fprintf(to,
            "usage: %s [options]\n"
            "Serves a live test pattern at rtsp://127.0.0.1:PORT/stream1 and prints \"PORT <n>\".\n"
            "  -p, --port N    port on 127.0.0.1 (default 0: the kernel chooses)\n"
            "      --width W   picture width, 16 to 4096 (default 320)\n"
            "      --height H  picture height, 16 to 4096 (default 240)\n"
            "      --fps F     frames per second, 1 to 120 (default 15)\n"
            "  -h, --help      this text\n"
            "      --version   the version\n",
            prog);
}

int main(int argc, char **argv) {
    /* Long-only options get values above the range of a char, so 0x200 to 0x202 can't collide with
       'p' or 'h' in the switch. */
    enum { OPT_WIDTH = 0x200, OPT_HEIGHT, OPT_FPS };
    static const struct option longs[] = {{"port", required_argument, NULL, 'p'},
                                          {"width", required_argument, NULL, OPT_WIDTH},
                                          {"height", required_argument, NULL, OPT_HEIGHT},
                                          {"fps", required_argument, NULL, OPT_FPS},
                                          KIV_CLI_HELP_OPTIONS,
                                          {NULL, 0, NULL, 0}};
    long port = 0, width = 320, height = 240, fps = 15;
    int c;
    /* Our options first: GStreamer's own (--gst-...) are not offered. */
    while ((c = getopt_long(argc, argv, "p:h", longs, NULL)) != -1) {
        switch (c) {
        case 'p':
            if (kiv_cli_parse_long(optarg, 0, 65535, &port) != 0)
                return kiv_cli_bad_value(prog, "--port", optarg, "a port 0 to 65535");
            break;
        case OPT_WIDTH:
        case OPT_HEIGHT:
            /* Both sizes share one range, so c only picks which variable is set and which name an
               error shows. */
            if (kiv_cli_parse_long(optarg, 16, 4096, c == OPT_WIDTH ? &width : &height) != 0)
                return kiv_cli_bad_value(prog, c == OPT_WIDTH ? "--width" : "--height", optarg,
                                         "16 to 4096");
            break;
        case OPT_FPS:
            if (kiv_cli_parse_long(optarg, 1, 120, &fps) != 0)
                return kiv_cli_bad_value(prog, "--fps", optarg, "1 to 120");
            break;
            KIV_CLI_HELP_CASES(prog, usage);
        }
    }
    /* getopt_long moves non-option words to the end, so a bare "camera-rtsp 8554" is refused here
       instead of running with port 0. */
    if (optind < argc) {
        fprintf(stderr, "%s: unexpected argument '%s'\n", prog, argv[optind]);
        return kiv_cli_usage_error(prog);
    }
    gst_init(NULL, NULL);

    GMainLoop *loop = g_main_loop_new(NULL, FALSE);
    GstRTSPServer *server = gst_rtsp_server_new();
    char service[16];
    snprintf(service, sizeof service, "%ld", port);
    gst_rtsp_server_set_address(server, "127.0.0.1");
    gst_rtsp_server_set_service(server, service);

    char launch[512];
    /* The server finds its streams by payloader name, so pay0 must stay; 26 is the static RTP
       payload type for JPEG. The casts match %d, and the parsed ranges fit an int. With the
       defaults the caps end in width=320,height=240,framerate=15/1. */
    snprintf(launch, sizeof launch,
             "( videotestsrc is-live=true pattern=smpte ! "
             "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
             "jpegenc quality=60 ! rtpjpegpay name=pay0 pt=26 )",
             (int)width, (int)height, (int)fps);
    GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch);
    gst_rtsp_media_factory_set_protocols(factory,
                                         GST_RTSP_LOWER_TRANS_TCP | GST_RTSP_LOWER_TRANS_UDP);
    GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points(server);
    /* The mount points take over the factory reference, so just the reference from
       gst_rtsp_server_get_mount_points is released afterwards. */
    gst_rtsp_mount_points_add_factory(mounts, "/stream1", factory);
    g_object_unref(mounts);

    /* NULL attaches to the default main context, the one loop also uses, so g_main_loop_run serves
       the clients. The result is a source id, with 0 meaning failure. */
    if (gst_rtsp_server_attach(server, NULL) == 0) {
        fprintf(stderr, "camera-rtsp: cannot listen on 127.0.0.1:%ld\n", port);
        return 1;
    }
    /* The bound port is asked for because port may still be 0. camera_rtsp_start parses this line
       from a pipe, where stdout is fully buffered; without the flush it would wait its 10 seconds
       and give up. */
    printf("PORT %d\n", gst_rtsp_server_get_bound_port(server));
    fflush(stdout);

    g_unix_signal_add(SIGTERM, on_signal, loop);
    g_unix_signal_add(SIGINT, on_signal, loop);
    g_main_loop_run(loop);
    g_object_unref(server);
    g_main_loop_unref(loop);
    return 0;
}
