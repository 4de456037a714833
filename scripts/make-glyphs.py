#!/usr/bin/python3
"""Renders the map's label glyph ranges into ui/public/glyphs/.

    /usr/bin/python3 scripts/make-glyphs.py [output-folder]

Each range of 256 code points becomes one file in the map library's glyph
protocol-buffer format: signed-distance bitmaps at 24 px with a 3 px border,
rendered by FreeType's own SDF renderer (FT_RENDER_MODE_SDF, FreeType 2.11+)
through ctypes. Noto Sans Regular comes from Debian's fonts-noto-core; Debian
ships no Medium weight, so Noto Sans Medium is read from the npm package
@fontsource/noto-sans (its per-script WOFF subsets, installed by `npm ci` in
ui/). The SIL Open Font License that covers both is written beside them.
"""

import ctypes
import ctypes.util
import os
import sys

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RANGES = [0, 256, 512, 768, 7680, 8192]
SIZE = 24  # the map library's em size for glyphs
BORDER = 3  # border around each bitmap that the map library expects
SPREAD = 8  # FreeType's SDF spread, in pixels
# The map library reads a glyph's edge at 0.75 of the byte range and 8 px of
# distance as the whole range; FreeType writes the edge at 128 and SPREAD px
# of distance as 128 steps.
EDGE = 0.75
FT_LOAD_DEFAULT = 0
FT_LOAD_NO_HINTING = 1 << 1
FT_RENDER_MODE_SDF = 5

REGULAR = ["/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"]
FONTSOURCE = os.path.join(REPO, "ui", "node_modules", "@fontsource", "noto-sans")
MEDIUM = [
    os.path.join(FONTSOURCE, "files", f"noto-sans-{subset}-500-normal.woff")
    for subset in ("latin", "latin-ext", "vietnamese", "greek", "greek-ext", "cyrillic", "cyrillic-ext")
]
STACKS = [("Noto Sans Regular", REGULAR), ("Noto Sans Medium", MEDIUM)]


class Generic(ctypes.Structure):
    _fields_ = [("data", ctypes.c_void_p), ("finalizer", ctypes.c_void_p)]


class Vector(ctypes.Structure):
    _fields_ = [("x", ctypes.c_long), ("y", ctypes.c_long)]


class BBox(ctypes.Structure):
    _fields_ = [("xMin", ctypes.c_long), ("yMin", ctypes.c_long), ("xMax", ctypes.c_long), ("yMax", ctypes.c_long)]


class GlyphMetrics(ctypes.Structure):
    _fields_ = [(n, ctypes.c_long) for n in (
        "width", "height", "horiBearingX", "horiBearingY", "horiAdvance", "vertBearingX", "vertBearingY", "vertAdvance")]


class Bitmap(ctypes.Structure):
    _fields_ = [
        ("rows", ctypes.c_uint), ("width", ctypes.c_uint), ("pitch", ctypes.c_int),
        ("buffer", ctypes.POINTER(ctypes.c_ubyte)), ("num_grays", ctypes.c_ushort),
        ("pixel_mode", ctypes.c_ubyte), ("palette_mode", ctypes.c_ubyte), ("palette", ctypes.c_void_p)]


class Outline(ctypes.Structure):
    _fields_ = [
        ("n_contours", ctypes.c_short), ("n_points", ctypes.c_short), ("points", ctypes.c_void_p),
        ("tags", ctypes.c_void_p), ("contours", ctypes.c_void_p), ("flags", ctypes.c_int)]


class GlyphSlot(ctypes.Structure):
    _fields_ = [
        ("library", ctypes.c_void_p), ("face", ctypes.c_void_p), ("next", ctypes.c_void_p),
        ("glyph_index", ctypes.c_uint), ("generic", Generic), ("metrics", GlyphMetrics),
        ("linearHoriAdvance", ctypes.c_long), ("linearVertAdvance", ctypes.c_long), ("advance", Vector),
        ("format", ctypes.c_uint), ("bitmap", Bitmap), ("bitmap_left", ctypes.c_int), ("bitmap_top", ctypes.c_int),
        ("outline", Outline)]


class SizeMetrics(ctypes.Structure):
    _fields_ = [
        ("x_ppem", ctypes.c_ushort), ("y_ppem", ctypes.c_ushort), ("x_scale", ctypes.c_long), ("y_scale", ctypes.c_long),
        ("ascender", ctypes.c_long), ("descender", ctypes.c_long), ("height", ctypes.c_long), ("max_advance", ctypes.c_long)]


class SizeRec(ctypes.Structure):
    _fields_ = [("face", ctypes.c_void_p), ("generic", Generic), ("metrics", SizeMetrics)]


class FaceRec(ctypes.Structure):
    _fields_ = [
        ("num_faces", ctypes.c_long), ("face_index", ctypes.c_long), ("face_flags", ctypes.c_long),
        ("style_flags", ctypes.c_long), ("num_glyphs", ctypes.c_long), ("family_name", ctypes.c_char_p),
        ("style_name", ctypes.c_char_p), ("num_fixed_sizes", ctypes.c_int), ("available_sizes", ctypes.c_void_p),
        ("num_charmaps", ctypes.c_int), ("charmaps", ctypes.c_void_p), ("generic", Generic), ("bbox", BBox),
        ("units_per_EM", ctypes.c_ushort), ("ascender", ctypes.c_short), ("descender", ctypes.c_short),
        ("height", ctypes.c_short), ("max_advance_width", ctypes.c_short), ("max_advance_height", ctypes.c_short),
        ("underline_position", ctypes.c_short), ("underline_thickness", ctypes.c_short),
        ("glyph", ctypes.POINTER(GlyphSlot)), ("size", ctypes.POINTER(SizeRec)), ("charmap", ctypes.c_void_p)]


def load_freetype():
    ft = ctypes.CDLL(ctypes.util.find_library("freetype") or "libfreetype.so.6")
    ft.FT_Init_FreeType.argtypes = [ctypes.POINTER(ctypes.c_void_p)]
    ft.FT_New_Face.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_long, ctypes.POINTER(ctypes.POINTER(FaceRec))]
    ft.FT_Set_Pixel_Sizes.argtypes = [ctypes.POINTER(FaceRec), ctypes.c_uint, ctypes.c_uint]
    ft.FT_Get_Char_Index.argtypes = [ctypes.POINTER(FaceRec), ctypes.c_ulong]
    ft.FT_Get_Char_Index.restype = ctypes.c_uint
    ft.FT_Load_Glyph.argtypes = [ctypes.POINTER(FaceRec), ctypes.c_uint, ctypes.c_int32]
    ft.FT_Render_Glyph.argtypes = [ctypes.POINTER(GlyphSlot), ctypes.c_int]
    ft.FT_Property_Set.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p]
    ft.FT_Library_Version.argtypes = [ctypes.c_void_p] + [ctypes.POINTER(ctypes.c_int)] * 3
    return ft


def check(error, what):
    if error:
        raise SystemExit(f"make-glyphs: {what} failed with FreeType error {error}")


# ---- protocol buffers (only what the glyph format needs) --------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def zigzag(n):
    return (n << 1) ^ (n >> 63)


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def field_bytes(number, data):
    return varint((number << 3) | 2) + varint(len(data)) + data


def encode_glyph(code, bitmap, width, height, left, top, advance):
    body = field_varint(1, code)
    if bitmap:
        body += field_bytes(2, bitmap)
    body += field_varint(3, width) + field_varint(4, height)
    body += field_varint(5, zigzag(left)) + field_varint(6, zigzag(top)) + field_varint(7, advance)
    return body


# ---- rendering ---------------------------------------------------------------

class Stack:
    def __init__(self, ft, library, paths):
        self.ft = ft
        self.faces = []
        for path in paths:
            if not os.path.exists(path):
                raise SystemExit(f"make-glyphs: missing font {path} (install fonts-noto-core; run npm ci in ui/)")
            face = ctypes.POINTER(FaceRec)()
            check(ft.FT_New_Face(library, path.encode(), 0, ctypes.byref(face)), f"opening {path}")
            check(ft.FT_Set_Pixel_Sizes(face, 0, SIZE), "setting the size")
            self.faces.append(face)

    def glyph(self, code):
        for face in self.faces:
            index = self.ft.FT_Get_Char_Index(face, code)
            if index:
                return self.render(face, index, code)
        return None

    def render(self, face, index, code):
        ft = self.ft
        check(ft.FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING), f"loading U+{code:04X}")
        slot = face.contents.glyph
        advance = round(slot.contents.advance.x / 64)
        ascender = round(face.contents.size.contents.metrics.ascender / 64)
        outline = slot.contents.outline
        if outline.n_points == 0:
            # A blank (space and the like): only its advance matters.
            return encode_glyph(code, b"", 0, 0, 0, -ascender, advance)
        check(ft.FT_Render_Glyph(slot, FT_RENDER_MODE_SDF), f"rendering U+{code:04X}")
        bm = slot.contents.bitmap
        rows, cols, pitch = bm.rows, bm.width, bm.pitch
        # FreeType pads the distance field by the spread on every side; the
        # map library wants the glyph box plus its own border.
        width = max(0, cols - 2 * SPREAD)
        height = max(0, rows - 2 * SPREAD)
        left = slot.contents.bitmap_left + SPREAD
        top = slot.contents.bitmap_top - SPREAD
        out = bytearray()
        for y in range(SPREAD - BORDER, SPREAD + height + BORDER):
            for x in range(SPREAD - BORDER, SPREAD + width + BORDER):
                if 0 <= y < rows and 0 <= x < cols:
                    v = bm.buffer[y * pitch + x] if pitch > 0 else bm.buffer[(rows - 1 - y) * -pitch + x]
                else:
                    v = 0
                inside_px = (v - 128) / 128 * SPREAD
                out.append(max(0, min(255, round(255 * (EDGE + inside_px / 8)))))
        return encode_glyph(code, bytes(out), width, height, left, top - ascender, advance)


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(REPO, "ui", "public", "glyphs")
    ft = load_freetype()
    library = ctypes.c_void_p()
    check(ft.FT_Init_FreeType(ctypes.byref(library)), "starting FreeType")
    major, minor, patch = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    ft.FT_Library_Version(library, ctypes.byref(major), ctypes.byref(minor), ctypes.byref(patch))
    if (major.value, minor.value) < (2, 11):
        raise SystemExit("make-glyphs: FreeType 2.11 or later is needed for signed-distance rendering")
    spread = ctypes.c_int(SPREAD)
    check(ft.FT_Property_Set(library, b"sdf", b"spread", ctypes.byref(spread)), "setting the SDF spread")
    for name, paths in STACKS:
        stack = Stack(ft, library, paths)
        folder = os.path.join(output, name)
        os.makedirs(folder, exist_ok=True)
        for start in RANGES:
            end = start + 255
            glyphs = b"".join(field_bytes(3, g) for g in (stack.glyph(c) for c in range(start, end + 1)) if g)
            fontstack = field_bytes(1, name.encode()) + field_bytes(2, f"{start}-{end}".encode()) + glyphs
            with open(os.path.join(folder, f"{start}-{end}.pbf"), "wb") as f:
                f.write(field_bytes(1, fontstack))
        print(f"make-glyphs: {name}: {len(RANGES)} ranges")
    licence = os.path.join(FONTSOURCE, "LICENSE")
    with open(licence, encoding="utf-8") as src:
        text = src.read()
    start = text.find("SIL OPEN FONT LICENSE")
    with open(os.path.join(output, "OFL.txt"), "w", encoding="utf-8") as dst:
        dst.write("Noto Sans: Copyright 2012 Google Inc. All Rights Reserved.\n\n" + (text[start:] if start >= 0 else text))


if __name__ == "__main__":
    main()
