#!/usr/bin/env python3
"""Writes the image fixtures of image_test.cpp with ImageMagick 6.

The source pictures are written as PAM here; their pixel formulas are
repeated in image_test.cpp, which checks every decoded sample against them.
Run from this directory: python3 make_images.py
"""
import os
import subprocess
import sys

MAGICK = "/usr/bin/convert-im6.q16"
W, H = 5, 3


def rgb(x, y):
    return [40 * x + 10, 100 * y + 20, 250 - 30 * x - 60 * y]


# Never 0: encoders may drop the colour of fully transparent pixels.
def alpha(x, y):
    return 55 * x + 5 * y + 5


def grey(x, y):
    return 50 * x + 20 * y


def rgb16(x, y):
    return [v * 257 + 7 * x + y for v in rgb(x, y)]


def write_pam(name, width, height, depth, maxval, tuple_type, pixel):
    big = maxval > 255
    data = bytearray()
    for y in range(height):
        for x in range(width):
            for v in pixel(x, y):
                data += v.to_bytes(2 if big else 1, "big")
    header = (f"P7\nWIDTH {width}\nHEIGHT {height}\nDEPTH {depth}\nMAXVAL {maxval}\n"
              f"TUPLTYPE {tuple_type}\nENDHDR\n")
    with open(name, "wb") as f:
        f.write(header.encode() + data)


def magick(*args):
    subprocess.run([MAGICK, *args], check=True)


def main():
    os.chdir(os.path.dirname(os.path.abspath(__file__)))
    tmp = "src"
    os.makedirs(tmp, exist_ok=True)
    src = lambda n: os.path.join(tmp, n)
    write_pam(src("rgb8.pam"), W, H, 3, 255, "RGB", rgb)
    write_pam(src("rgba8.pam"), W, H, 4, 255, "RGB_ALPHA", lambda x, y: rgb(x, y) + [alpha(x, y)])
    write_pam(src("grey8.pam"), W, H, 1, 255, "GRAYSCALE", lambda x, y: [grey(x, y)])
    write_pam(src("grey_alpha8.pam"), W, H, 2, 255, "GRAYSCALE_ALPHA", lambda x, y: [grey(x, y), alpha(x, y)])
    write_pam(src("rgb16.pam"), W, H, 3, 65535, "RGB", rgb16)
    # Binary alpha: only the top-left pixel is transparent.
    write_pam(src("mask8.pam"), W, H, 4, 255, "RGB_ALPHA",
              lambda x, y: rgb(x, y) + [0 if x == 0 and y == 0 else 255])
    # Two 4x4 blocks of colours exact in RGB565: red, opaque; blue, alpha 136.
    write_pam(src("blocks.pam"), 8, 4, 4, 255, "RGB_ALPHA",
              lambda x, y: [255, 0, 0, 255] if x < 4 else [0, 0, 255, 136])
    write_pam(src("bits.pam"), W, H, 1, 1, "BLACKANDWHITE", lambda x, y: [(x + y) % 2])

    s = src
    magick(s("rgb8.pam"), "PNG24:rgb8.png")
    magick(s("rgb8.pam"), "-interlace", "PNG", "PNG24:rgb8_interlaced.png")
    magick(s("rgb8.pam"), "PNG8:palette.png")
    magick(s("rgba8.pam"), "PNG32:rgba8.png")
    magick(s("grey8.pam"), "-define", "png:color-type=0", "-define", "png:bit-depth=8", "grey8.png")
    magick(s("grey_alpha8.pam"), "-define", "png:color-type=4", "grey_alpha8.png")
    magick(s("rgb16.pam"), "PNG48:rgb16.png")
    magick(s("rgb8.pam"), "-quality", "100", "-sampling-factor", "1x1", "rgb8.jpg")
    magick(s("grey8.pam"), "-quality", "100", "grey8.jpg")
    magick(s("rgb8.pam"), "-quality", "100", "-sampling-factor", "1x1", "-colorspace", "CMYK", "cmyk.jpg")
    magick(s("rgb8.pam"), "rgb8.gif")
    magick(s("mask8.pam"), "mask8.gif")
    magick(s("rgb8.pam"), s("grey8.pam"), "animated.gif")
    magick(s("rgb8.pam"), "-define", "webp:lossless=true", "rgb8.webp")
    magick(s("rgba8.pam"), "-define", "webp:lossless=true", "rgba8.webp")
    magick(s("rgb8.pam"), s("grey8.pam"), "-define", "webp:lossless=true", "animated.webp")
    magick(s("rgb8.pam"), "BMP3:rgb8.bmp")
    magick(s("rgba8.pam"), "BMP:rgba8.bmp")
    magick(s("rgb8.pam"), "-type", "Palette", "BMP3:palette.bmp")
    magick(s("rgba8.pam"), "rgba8.ico")
    magick(s("rgb8.pam"), "-resize", "256x256!", "PNG32:" + s("big.png"))
    magick(s("rgb8.pam"), s("big.png"), "largest.ico")
    magick(s("rgb8.pam"), "-compress", "lzw", "rgb8.tif")
    magick(s("rgba8.pam"), "-define", "tiff:alpha=unassociated", "rgba8.tif")
    magick(s("grey8.pam"), "grey8.tif")
    magick(s("rgb16.pam"), "-depth", "16", "rgb16.tif")
    magick(s("rgb8.pam"), "-type", "Palette", "palette.tif")
    magick(s("rgb8.pam"), "-compress", "lzw", "-define", "tiff:tile-geometry=16x16", "tiled.tif")
    # ImageMagick writes TGA rows in memory order and only records the
    # orientation, so the rows are put in the order the header declares.
    magick(s("rgb8.pam"), "-flip", "-orient", "BottomLeft", "-compress", "none", "rgb8.tga")
    magick(s("rgb8.pam"), "-orient", "TopLeft", "-compress", "RLE", "rgb8_rle.tga")
    magick(s("rgba8.pam"), "-orient", "TopLeft", "-compress", "none", "rgba8.tga")
    magick(s("rgba8.pam"), "-define", "dds:compression=none", "-define", "dds:mipmaps=0", "rgba8.dds")
    magick(s("blocks.pam"), "-alpha", "off", "-define", "dds:compression=dxt1", "-define", "dds:mipmaps=0",
           "blocks_dxt1.dds")
    magick(s("blocks.pam"), "-define", "dds:compression=dxt5", "-define", "dds:mipmaps=0", "blocks_dxt5.dds")
    magick(s("rgb8.pam"), "rgb8.ppm")
    magick(s("rgb8.pam"), "-compress", "none", "rgb8_plain.ppm")
    magick(s("grey8.pam"), "grey8.pgm")
    magick(s("grey8.pam"), "-compress", "none", "grey8_plain.pgm")
    magick(s("bits.pam"), "bits.pbm")
    magick(s("bits.pam"), "-compress", "none", "bits_plain.pbm")
    magick(s("rgb16.pam"), "rgb16.ppm")
    magick(s("rgba8.pam"), "rgba8.pam")
    magick(s("rgb8.pam"), "-resize", "40x3!", "wide.hdr")
    for name in os.listdir(tmp):
        os.remove(os.path.join(tmp, name))
    os.rmdir(tmp)


if __name__ == "__main__":
    sys.exit(main())
