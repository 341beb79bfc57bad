# SPDX-License-Identifier: BSD-3-Clause
"""What VLC itself reads of a song: libvlc's preparser opens it through the
demux modules on VLC_PLUGIN_PATH, as a playlist shows it before playing.
Prints a JSON object of title, album, description and duration_ms.

    python3 vlc_meta.py SONG [VLC OPTION...]
"""
import ctypes
import json
import sys
import time

META_TITLE, META_ALBUM, META_DESCRIPTION = 0, 4, 6
PARSE_LOCAL = 0x1
PARSED_DONE = 4


def main(song, options):
    vlc = ctypes.CDLL("libvlc.so.5")
    vlc.libvlc_new.restype = ctypes.c_void_p
    vlc.libvlc_new.argtypes = [ctypes.c_int, ctypes.POINTER(ctypes.c_char_p)]
    vlc.libvlc_media_new_path.restype = ctypes.c_void_p
    vlc.libvlc_media_new_path.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    vlc.libvlc_media_parse_with_options.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    vlc.libvlc_media_get_parsed_status.argtypes = [ctypes.c_void_p]
    vlc.libvlc_media_get_meta.restype = ctypes.c_void_p
    vlc.libvlc_media_get_meta.argtypes = [ctypes.c_void_p, ctypes.c_int]
    vlc.libvlc_media_get_duration.restype = ctypes.c_int64
    vlc.libvlc_media_get_duration.argtypes = [ctypes.c_void_p]
    vlc.libvlc_free.argtypes = [ctypes.c_void_p]
    vlc.libvlc_media_release.argtypes = [ctypes.c_void_p]
    vlc.libvlc_release.argtypes = [ctypes.c_void_p]
    args = [b"--no-plugins-cache", b"--quiet", *(o.encode() for o in options)]
    instance = vlc.libvlc_new(len(args), (ctypes.c_char_p * len(args))(*args))
    if not instance:
        sys.exit("vlc_meta: libvlc_new failed")
    media = vlc.libvlc_media_new_path(instance, song.encode())
    if vlc.libvlc_media_parse_with_options(media, PARSE_LOCAL, 20000) != 0:
        sys.exit("vlc_meta: the preparser refused")
    status = 0
    for _ in range(400):
        status = vlc.libvlc_media_get_parsed_status(media)
        if status != 0:
            break
        time.sleep(0.05)
    found = {"status": status}
    for name, meta in (("title", META_TITLE), ("album", META_ALBUM), ("description", META_DESCRIPTION)):
        text = vlc.libvlc_media_get_meta(media, meta)
        found[name] = ctypes.string_at(text).decode("utf-8") if text else None
        if text:
            vlc.libvlc_free(text)
    found["duration_ms"] = vlc.libvlc_media_get_duration(media)
    vlc.libvlc_media_release(media)
    vlc.libvlc_release(instance)
    print(json.dumps(found))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2:])
