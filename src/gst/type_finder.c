/* SPDX-License-Identifier: BSD-3-Clause */
#include "type_finder.h"

#include <string.h>

/* Four bytes of magic alone are a strong hint; the header's body length
 * agreeing with the stream's length makes it certain. A stream that
 * begins with the magic but whose sizes disagree is still claimed, so
 * that the decoder refuses it with the loader's reason instead of the
 * pipeline failing to find any type. */
static void FindRqvType(GstTypeFind* find, gpointer caps) {
    enum { HEADER_BYTES = 20, BODY_LENGTH_OFFSET = 12 };
    const guint8* magic = gst_type_find_peek(find, 0, 4);
    if (magic == NULL || memcmp(magic, "WRQV", 4) != 0) return;

    guint probability = GST_TYPE_FIND_LIKELY;
    const guint8* header = gst_type_find_peek(find, 0, HEADER_BYTES);
    guint64 length = gst_type_find_get_length(find);
    if (header != NULL && length != 0 &&
        (guint64)GST_READ_UINT32_LE(header + BODY_LENGTH_OFFSET) + HEADER_BYTES == length) {
        probability = GST_TYPE_FIND_MAXIMUM;
    }
    gst_type_find_suggest(find, probability, (GstCaps*)caps);
}

gboolean rqv_type_finder_register(GstPlugin* plugin) {
    GstCaps* caps = gst_caps_new_empty_simple(RQV_MEDIA_TYPE);
    gboolean registered = gst_type_find_register(plugin, "rqv", GST_RANK_PRIMARY, FindRqvType, "rqv", caps, caps,
                                                 (GDestroyNotify)gst_caps_unref);
    /* The last resort of type finding, when no content matched: a file
     * named .rqv goes to the decoder, whose loader then says what is wrong
     * with it. GStreamer takes it only from finders without a function. */
    GstCaps* by_name = gst_caps_new_empty_simple(RQV_MEDIA_TYPE);
    registered = registered &&
                 gst_type_find_register(plugin, "rqv-by-name", GST_RANK_MARGINAL, NULL, "rqv", by_name, NULL, NULL);
    gst_caps_unref(by_name);
    return registered;
}
