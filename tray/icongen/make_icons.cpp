// Draws the program's picture and writes it as icon files: the tray icon
// with a transparent background and the application icon on olive, and,
// when asked for, the tray's icons for a stopped proxy (the picture in
// greys) and for a failed one (a red mark with a white bar at the lower
// right, where the drawing is empty).
// The picture is one 16 x 16 drawing; each icon holds it at 16, 20, 24,
// 32, 48 and 256 pixels, every size rendered from the drawing itself (each
// pixel of the drawing a square, edges that fall inside a pixel blended),
// so whole multiples stay sharp. Sizes below 256 are 32-bit images with
// alpha; the 256 image is stored as PNG, as icon files have it. Change the
// picture below and rebuild to change every icon.
//
//   make_icons TRAY.ico APP.ico [STOPPED.ico ERROR.ico]
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Five small computers, one at the top and two pairs below, joined by a
// red trunk line. One character per pixel:
//   . background   K black   C aqua (screen)   S silver   G gray   R red
constexpr int kDrawing = 16;
const char* const kPicture[kDrawing] = {
    "......KKKK......", "......KCCK......", "......KKKK......", ".....GSSSSG.....",
    ".......RR.......", "KKKK...RR...KKKK", "KCCK...RR...KCCK", "KKKK...RR...KKKK",
    "GSSGRRRRRRRRGSSG", ".......RR.......", "KKKK...RR...KKKK", "KCCK...RR...KCCK",
    "KKKK...RR...KKKK", "GSSGRRRRRRRRGSSG", "................", "................",
};

constexpr int kSizes[] = {16, 20, 24, 32, 48, 256};

struct Rgb {
    std::uint8_t r, g, b;
};
constexpr Rgb kOlive{128, 128, 0};

// The colour of a drawing character; false for the background.
bool ColourOf(char c, Rgb& out) {
    switch (c) {
        case 'K': out = {0, 0, 0}; return true;
        case 'C': out = {0, 255, 255}; return true;
        case 'S': out = {192, 192, 192}; return true;
        case 'G': out = {128, 128, 128}; return true;
        case 'R': out = {255, 0, 0}; return true;
        default: return false;
    }
}

// RGBA, top row first.
using Image = std::vector<std::uint8_t>;

// How the picture is drawn: as it is, in greys, or with the error mark.
enum class Style { kNormal, kGrey, kError };

// The colour at a point of the drawing (in drawing pixels, 0..16) where the
// style puts something of its own over the picture.
bool MarkAt(Style style, double x, double y, Rgb& out) {
    if (style != Style::kError) return false;
    const double dx = x - 12.0, dy = y - 12.0;
    const double r2 = dx * dx + dy * dy;
    if (r2 > 16.0) return false;  // a disk of radius 4 around (12, 12)
    const bool bar = dy > -0.9 && dy < 0.9 && dx > -2.6 && dx < 2.6;
    out = bar ? Rgb{255, 255, 255} : Rgb{200, 0, 0};
    return true;
}

// The drawing at size x size pixels, each pixel the average of 8 x 8
// samples; the background is `background` or, when null, transparent.
Image Render(int size, const Rgb* background, Style style = Style::kNormal) {
    constexpr int kSamples = 8;
    Image out(static_cast<std::size_t>(size) * size * 4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            double r = 0, g = 0, b = 0, a = 0;
            for (int sy = 0; sy < kSamples; ++sy) {
                for (int sx = 0; sx < kSamples; ++sx) {
                    const int cx = static_cast<int>((x + (sx + 0.5) / kSamples) * kDrawing / size);
                    const int cy = static_cast<int>((y + (sy + 0.5) / kSamples) * kDrawing / size);
                    Rgb c{};
                    const double px = (x + (sx + 0.5) / kSamples) * kDrawing / size;
                    const double py = (y + (sy + 0.5) / kSamples) * kDrawing / size;
                    if (!MarkAt(style, px, py, c)) {
                        if (!ColourOf(kPicture[cy][cx], c)) {
                            if (!background) continue;
                            c = *background;
                        }
                        if (style == Style::kGrey) {
                            // Lighter greys: a stopped proxy recedes.
                            const int v = (c.r * 30 + c.g * 59 + c.b * 11) / 100;
                            const auto grey = static_cast<std::uint8_t>(96 + v * 5 / 8);
                            c = {grey, grey, grey};
                        }
                    }
                    r += c.r;
                    g += c.g;
                    b += c.b;
                    a += 1;
                }
            }
            std::uint8_t* p = &out[(static_cast<std::size_t>(y) * size + x) * 4];
            if (a > 0) {
                p[0] = static_cast<std::uint8_t>(std::lround(r / a));
                p[1] = static_cast<std::uint8_t>(std::lround(g / a));
                p[2] = static_cast<std::uint8_t>(std::lround(b / a));
            }
            p[3] = static_cast<std::uint8_t>(std::lround(a * 255 / (kSamples * kSamples)));
        }
    }
    return out;
}

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}
void Put32Big(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// An icon image as a DIB: BITMAPINFOHEADER (its height counts the colour
// and the mask bitmaps), BGRA rows bottom first, then the mask
// (1 = transparent), rows padded to 32 bits.
std::vector<std::uint8_t> Dib(const Image& image, int size) {
    std::vector<std::uint8_t> out;
    const std::uint32_t maskRow = (static_cast<std::uint32_t>(size) + 31) / 32 * 4;
    Put32(out, 40);
    Put32(out, static_cast<std::uint32_t>(size));
    Put32(out, static_cast<std::uint32_t>(size) * 2);
    Put16(out, 1);
    Put16(out, 32);
    Put32(out, 0);
    Put32(out, static_cast<std::uint32_t>(size) * size * 4 + maskRow * size);
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    for (int y = size - 1; y >= 0; --y) {
        for (int x = 0; x < size; ++x) {
            const std::uint8_t* p = &image[(static_cast<std::size_t>(y) * size + x) * 4];
            out.insert(out.end(), {p[2], p[1], p[0], p[3]});
        }
    }
    for (int y = size - 1; y >= 0; --y) {
        std::vector<std::uint8_t> row(maskRow, 0);
        for (int x = 0; x < size; ++x) {
            if (image[(static_cast<std::size_t>(y) * size + x) * 4 + 3] == 0)
                row[static_cast<std::size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80u >> (x % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// ---- PNG ----------------------------------------------------------------

std::uint32_t Crc32(const std::uint8_t* data, std::size_t n, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::uint32_t Adler32(const std::vector<std::uint8_t>& data) {
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t c : data) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

// Deflate bits, least significant first.
class BitWriter {
public:
    void Bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) {
            acc_ |= ((value >> i) & 1u) << used_;
            if (++used_ == 8) Flush();
        }
    }
    // A Huffman code: most significant bit first.
    void Code(std::uint32_t code, int length) {
        for (int i = length - 1; i >= 0; --i) Bits(code >> i, 1);
    }
    std::vector<std::uint8_t> Finish() {
        if (used_) Flush();
        return out_;
    }

private:
    void Flush() {
        out_.push_back(static_cast<std::uint8_t>(acc_));
        acc_ = 0;
        used_ = 0;
    }
    std::vector<std::uint8_t> out_;
    std::uint32_t acc_ = 0;
    int used_ = 0;
};

// A symbol of the fixed literal/length code.
void FixedSymbol(BitWriter& w, int symbol) {
    if (symbol < 144)
        w.Code(0x30 + symbol, 8);
    else if (symbol < 256)
        w.Code(0x190 + symbol - 144, 9);
    else if (symbol < 280)
        w.Code(symbol - 256, 7);
    else
        w.Code(0xC0 + symbol - 280, 8);
}

// One fixed-code block; repeats of the previous byte become matches at
// distance 1, which is all the filtered rows of a drawing need.
std::vector<std::uint8_t> Deflate(const std::vector<std::uint8_t>& data) {
    static const int kBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                  31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int kExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    BitWriter w;
    w.Bits(1, 1);  // the last block
    w.Bits(1, 2);  // fixed codes
    std::size_t i = 0;
    while (i < data.size()) {
        std::size_t run = 0;
        if (i > 0)
            while (run < 258 && i + run < data.size() && data[i + run] == data[i - 1]) ++run;
        if (run >= 3) {
            int code = 28;
            while (kBase[code] > static_cast<int>(run)) --code;
            FixedSymbol(w, 257 + code);
            w.Bits(static_cast<std::uint32_t>(run) - kBase[code], kExtra[code]);
            w.Code(0, 5);  // distance 1
            i += run;
        } else {
            FixedSymbol(w, data[i]);
            ++i;
        }
    }
    FixedSymbol(w, 256);
    return w.Finish();
}

void Chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& body) {
    Put32Big(out, static_cast<std::uint32_t>(body.size()));
    std::vector<std::uint8_t> typed(type, type + 4);
    typed.insert(typed.end(), body.begin(), body.end());
    out.insert(out.end(), typed.begin(), typed.end());
    Put32Big(out, Crc32(typed.data(), typed.size()));
}

std::vector<std::uint8_t> Png(const Image& image, int size) {
    // Each row filtered: "up" when it repeats the row above (all zeros
    // then), otherwise "sub".
    const std::size_t stride = static_cast<std::size_t>(size) * 4;
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < size; ++y) {
        const std::uint8_t* row = &image[y * stride];
        const bool same = y > 0 && std::equal(row, row + stride, row - stride);
        raw.push_back(same ? 2 : 1);
        for (std::size_t x = 0; x < stride; ++x)
            raw.push_back(same ? 0 : static_cast<std::uint8_t>(row[x] - (x >= 4 ? row[x - 4] : 0)));
    }
    std::vector<std::uint8_t> z = {0x78, 0x01};
    const std::vector<std::uint8_t> deflated = Deflate(raw);
    z.insert(z.end(), deflated.begin(), deflated.end());
    Put32Big(z, Adler32(raw));

    std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    std::vector<std::uint8_t> header;
    Put32Big(header, static_cast<std::uint32_t>(size));
    Put32Big(header, static_cast<std::uint32_t>(size));
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, no interlace
    Chunk(out, "IHDR", header);
    Chunk(out, "IDAT", z);
    Chunk(out, "IEND", {});
    return out;
}

// ---- The icon file --------------------------------------------------------

std::vector<std::uint8_t> MakeIcon(const Rgb* background, Style style = Style::kNormal) {
    std::vector<std::vector<std::uint8_t>> images;
    for (int size : kSizes) {
        const Image image = Render(size, background, style);
        images.push_back(size >= 256 ? Png(image, size) : Dib(image, size));
    }
    std::vector<std::uint8_t> out;
    // ICONDIR and one ICONDIRENTRY per size (a width of 0 means 256).
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, static_cast<unsigned>(images.size()));
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int size = kSizes[i];
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0);  // no palette
        out.push_back(0);
        Put16(out, 1);   // planes
        Put16(out, 32);  // bits per pixel
        Put32(out, static_cast<std::uint32_t>(images[i].size()));
        Put32(out, offset);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& image : images) out.insert(out.end(), image.begin(), image.end());
    return out;
}

bool Write(const char* path, const std::vector<std::uint8_t>& data) {
    std::FILE* f = std::fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 5) {
        std::fprintf(stderr, "usage: make_icons TRAY.ico APP.ico [STOPPED.ico ERROR.ico]\n");
        return 2;
    }
    if (!Write(argv[1], MakeIcon(nullptr)) || !Write(argv[2], MakeIcon(&kOlive)) ||
        (argc == 5 && (!Write(argv[3], MakeIcon(nullptr, Style::kGrey)) ||
                       !Write(argv[4], MakeIcon(nullptr, Style::kError))))) {
        std::fprintf(stderr, "make_icons: cannot write the icon files\n");
        return 1;
    }
    return 0;
}
