/* SPDX-License-Identifier: BSD-3-Clause */
/* The RQV plugin: the type finder and the decoder. */
#include <gst/gst.h>

#include "decoder.h"
#include "type_finder.h"

static gboolean InitPlugin(GstPlugin* plugin) {
    return rqv_type_finder_register(plugin) && rqv_decoder_register(plugin);
}

#define PACKAGE "rqv"
GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, rqv, "RQV songs: game music of MIDI stream events", InitPlugin,
                  RQV_PLUGIN_VERSION, "BSD", "RQV Player", "Unknown package origin")
