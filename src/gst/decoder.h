/* SPDX-License-Identifier: BSD-3-Clause */
/* rqvdec: an RQV song in (audio/x-rqv), its music out as 16-bit or float
 * stereo, rendered by librqv. */
#ifndef RQV_GST_DECODER_H
#define RQV_GST_DECODER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_RQV_DEC (gst_rqv_dec_get_type())
G_DECLARE_FINAL_TYPE(GstRqvDec, gst_rqv_dec, GST, RQV_DEC, GstElement)

gboolean rqv_decoder_register(GstPlugin* plugin);

G_END_DECLS

#endif
