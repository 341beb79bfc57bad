# SPDX-License-Identifier: BSD-3-Clause
"""What the plugins should give after a seek: librqv itself (through
ctypes, as the plugins call it) rendering a song, sought to a frame, to the
end, in 16-bit samples. Run as a program in a process of its own, so that
the synthesizer never lives in the checker:

    library_render.py LIBRARY SONG FONT LOOPS FADE FRAME OUT.raw
"""
import ctypes
import subprocess
import sys


def render_after_seek(library, song, font, loops, fade, frame, out):
    """Writes the frames from `frame` on into `out` (raw s16 stereo);
    raises on any refusal."""
    r = subprocess.run([sys.executable, __file__, library, song, font, str(loops), str(fade), str(frame), out],
                       capture_output=True, text=True, timeout=120)
    if r.returncode != 0:
        raise RuntimeError(f"library_render: {r.stderr}")


def main(library, song_path, font, loops, fade, frame, out):
    lib = ctypes.CDLL(library)
    lib.rqv_open_file.argtypes = [ctypes.c_char_p, ctypes.POINTER(ctypes.c_void_p), ctypes.c_void_p]
    lib.rqv_set_loops.argtypes = [ctypes.c_void_p, ctypes.c_uint32]
    lib.rqv_set_fade.argtypes = [ctypes.c_void_p, ctypes.c_double]
    lib.rqv_set_sound_font.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
    lib.rqv_render_start.argtypes = [ctypes.c_void_p]
    lib.rqv_render_seek.argtypes = [ctypes.c_void_p, ctypes.c_uint64]
    lib.rqv_render_read_s16.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int16), ctypes.c_size_t]
    lib.rqv_render_read_s16.restype = ctypes.c_int64
    lib.rqv_close.argtypes = [ctypes.c_void_p]
    song = ctypes.c_void_p()
    if lib.rqv_open_file(song_path.encode(), ctypes.byref(song), None) != 0:
        sys.exit(f"cannot open {song_path}")
    if (lib.rqv_set_loops(song, int(loops)) != 0 or lib.rqv_set_fade(song, float(fade)) != 0
            or lib.rqv_set_sound_font(song, font.encode()) != 0):
        sys.exit("the library refused the settings")
    if lib.rqv_render_start(song) != 0 or lib.rqv_render_seek(song, int(frame)) != 0:
        sys.exit("the library refused to render or to seek")
    chunk = 4096
    buffer = (ctypes.c_int16 * (2 * chunk))()
    with open(out, "wb") as f:
        while True:
            got = lib.rqv_render_read_s16(song, buffer, chunk)
            if got < 0:
                sys.exit(f"reading failed: {got}")
            if got == 0:
                break
            f.write(bytes(buffer)[:4 * got])
    lib.rqv_close(song)


if __name__ == "__main__":
    main(*sys.argv[1:8])
