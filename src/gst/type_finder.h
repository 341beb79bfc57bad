/* SPDX-License-Identifier: BSD-3-Clause */
/* The type finder that names RQV songs audio/x-rqv, for decodebin and
 * playbin. */
#ifndef RQV_GST_TYPE_FINDER_H
#define RQV_GST_TYPE_FINDER_H

#include <gst/gst.h>

G_BEGIN_DECLS

#define RQV_MEDIA_TYPE "audio/x-rqv"

gboolean rqv_type_finder_register(GstPlugin* plugin);

G_END_DECLS

#endif
