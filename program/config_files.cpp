// Build-time tool: writes the configuration file the package ships and its
// manual page, made from the table of settings (control/ConfigTemplate.h).
//
//   tarnwick-config-files CONF_OUT MAN_TEMPLATE MAN_OUT
//
// The manual page's template holds the line @SETTINGS@, which becomes the
// settings' paragraphs.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "control/ConfigTemplate.h"

namespace {

bool Write(const char* path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    out.close();
    if (!out) std::fprintf(stderr, "tarnwick-config-files: cannot write %s\n", path);
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: tarnwick-config-files CONF_OUT MAN_TEMPLATE MAN_OUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::string man{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string mark = "@SETTINGS@\n";
    const std::size_t at = man.find(mark);
    if (!in || at == std::string::npos) {
        std::fprintf(stderr, "tarnwick-config-files: %s has no line @SETTINGS@\n", argv[2]);
        return 1;
    }
    man.replace(at, mark.size(), ConfigurationManualSettings());
    return Write(argv[1], ShippedConfiguration()) && Write(argv[3], man) ? 0 : 1;
}
