#pragma once

// Small grey TIFF files written with libtiff itself, of any sample kind,
// including the ones ImageMagick does not write: signed samples, 32-bit
// integers, 16- and 32-bit floats.

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bumpnorm::testing {

// Every one of the `height` rows holds the bytes of `row`.
inline void writeTiff(const std::string& path, std::uint16_t bits, std::uint16_t format,
                      const std::vector<std::uint8_t>& row, std::uint32_t width, std::uint32_t height) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 1);
    std::vector<std::uint8_t> copy = row;
    for (std::uint32_t r = 0; r < height; ++r) ASSERT_EQ(TIFFWriteScanline(tiff, copy.data(), r, 0), 1);
    TIFFClose(tiff);
}

}  // namespace bumpnorm::testing
