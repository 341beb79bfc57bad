// SPDX-License-Identifier: BSD-3-Clause
// The GStreamer plugin on hostile bytes: its type finder, then its decoder
// fed the bytes pushed in pieces (as from a pipe or the network), brought
// to the preroll with a seek, as an indexer and a player would. The
// synthesizer is never made: the decoder makes it only when a pipeline
// plays, and the library's own target fuzzes the rendering.
#include <gst/app/gstappsrc.h>
#include <gst/base/gsttypefindhelper.h>
#include <gst/gst.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
#include "decoder.h"
#include "type_finder.h"
}

namespace {

gboolean RegisterPlugin(GstPlugin* plugin) { return rqv_type_finder_register(plugin) && rqv_decoder_register(plugin); }

bool SetUp() {
    // No settings file of the user's; no registry fork, whose child the
    // sanitizers would follow.
    setenv("XDG_CONFIG_HOME", "/nonexistent/rqv-fuzz", 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    gst_init(nullptr, nullptr);
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, "rqv", "RQV songs", RegisterPlugin, "0",
                                      "Proprietary", "RQV Player", "RQV Player", "fuzz") != FALSE;
}

void Decode(const std::uint8_t* data, std::size_t size) {
    GstElement* pipeline =
        gst_parse_launch("appsrc name=in format=bytes ! rqvdec loops=1 fade=0 ! fakesink sync=false", nullptr);
    if (pipeline == nullptr) std::abort();
    GstElement* in = gst_bin_get_by_name(GST_BIN(pipeline), "in");
    for (std::size_t at = 0; at < size; at += 4096) {
        std::size_t n = size - at < 4096 ? size - at : 4096;
        gst_app_src_push_buffer(GST_APP_SRC(in), gst_buffer_new_memdup(data + at, n));
    }
    gst_app_src_end_of_stream(GST_APP_SRC(in));
    gst_object_unref(in);
    gst_element_set_state(pipeline, GST_STATE_PAUSED);
    if (gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND) == GST_STATE_CHANGE_SUCCESS) {
        gint64 duration = -1;
        gst_element_query_duration(pipeline, GST_FORMAT_TIME, &duration);
        gst_element_seek_simple(pipeline, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SECOND);
        gst_element_get_state(pipeline, nullptr, nullptr, 5 * GST_SECOND);
    }
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool ready = SetUp();
    if (!ready) std::abort();
    GstTypeFindProbability probability = GST_TYPE_FIND_NONE;
    GstCaps* caps = gst_type_find_helper_for_data(nullptr, data, size, &probability);
    if (caps != nullptr) gst_caps_unref(caps);
    Decode(data, size);
    return 0;
}
