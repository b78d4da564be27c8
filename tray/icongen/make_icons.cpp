// Draws the program's 16 x 16, 16-colour picture and writes it as two icon
// files: the tray icon with a transparent background and the application
// icon on olive. Change the picture below and rebuild to change both.
//
//   make_icons TRAY.ico APP.ico
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// Five small computers, one at the top and two pairs below, joined by a
// red trunk line. One character per pixel:
//   . background   K black   C aqua (screen)   S silver   G gray   R red
const char* const kPicture[16] = {
    "......KKKK......",
    "......KCCK......",
    "......KKKK......",
    ".....GSSSSG.....",
    ".......RR.......",
    "KKKK...RR...KKKK",
    "KCCK...RR...KCCK",
    "KKKK...RR...KKKK",
    "GSSGRRRRRRRRGSSG",
    ".......RR.......",
    "KKKK...RR...KKKK",
    "KCCK...RR...KCCK",
    "KKKK...RR...KKKK",
    "GSSGRRRRRRRRGSSG",
    "................",
    "................",
};

// The standard 16-colour palette, as red, green, blue.
const std::uint8_t kPalette[16][3] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0},  // black maroon green olive
    {0, 0, 128},     {128, 0, 128}, {0, 128, 128}, {192, 192, 192},  // navy purple teal silver
    {128, 128, 128}, {255, 0, 0},   {0, 255, 0},   {255, 255, 0},  // gray red lime yellow
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},  // blue fuchsia aqua white
};

constexpr int kOlive = 3;

int IndexOf(char c) {
    switch (c) {
        case 'K': return 0;
        case 'C': return 14;
        case 'S': return 7;
        case 'G': return 8;
        case 'R': return 9;
        default: return -1;  // background
    }
}

void Put16(std::vector<std::uint8_t>& out, unsigned v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    Put16(out, v & 0xffff);
    Put16(out, v >> 16);
}

// An .ico file with one 16 x 16, 4 bits per pixel image. With a background
// colour the picture is opaque; without, the background is transparent.
std::vector<std::uint8_t> MakeIcon(int background) {
    constexpr int kSize = 16;
    constexpr std::uint32_t kXorBytes = kSize * kSize / 2;  // 8 bytes a row
    constexpr std::uint32_t kAndBytes = kSize * 4;          // 2 bytes a row, padded to 4
    constexpr std::uint32_t kImageBytes = 40 + 16 * 4 + kXorBytes + kAndBytes;

    std::vector<std::uint8_t> out;
    // ICONDIR and its one ICONDIRENTRY.
    Put16(out, 0);
    Put16(out, 1);
    Put16(out, 1);
    out.push_back(kSize);
    out.push_back(kSize);
    out.push_back(16);  // colours
    out.push_back(0);
    Put16(out, 1);  // planes
    Put16(out, 4);  // bits per pixel
    Put32(out, kImageBytes);
    Put32(out, 6 + 16);
    // BITMAPINFOHEADER: the height counts the colour and the mask bitmaps.
    Put32(out, 40);
    Put32(out, kSize);
    Put32(out, kSize * 2);
    Put16(out, 1);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, kXorBytes + kAndBytes);
    for (int i = 0; i < 4; ++i) Put32(out, 0);
    for (const auto& c : kPalette) {
        out.push_back(c[2]);
        out.push_back(c[1]);
        out.push_back(c[0]);
        out.push_back(0);
    }
    // Colour bits, bottom row first; then the mask (1 = transparent).
    for (int y = kSize - 1; y >= 0; --y) {
        for (int x = 0; x < kSize; x += 2) {
            int a = IndexOf(kPicture[y][x]);
            int b = IndexOf(kPicture[y][x + 1]);
            if (a < 0) a = background < 0 ? 0 : background;
            if (b < 0) b = background < 0 ? 0 : background;
            out.push_back(static_cast<std::uint8_t>(a << 4 | b));
        }
    }
    for (int y = kSize - 1; y >= 0; --y) {
        unsigned bits = 0;
        for (int x = 0; x < kSize; ++x) {
            if (background < 0 && IndexOf(kPicture[y][x]) < 0) bits |= 0x8000u >> x;
        }
        out.push_back(static_cast<std::uint8_t>(bits >> 8));
        out.push_back(static_cast<std::uint8_t>(bits));
        out.push_back(0);
        out.push_back(0);
    }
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
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_icons TRAY.ico APP.ico\n");
        return 2;
    }
    if (!Write(argv[1], MakeIcon(-1)) || !Write(argv[2], MakeIcon(kOlive))) {
        std::fprintf(stderr, "make_icons: cannot write the icon files\n");
        return 1;
    }
    return 0;
}
