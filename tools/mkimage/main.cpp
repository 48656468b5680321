// velarv-mkimage: makes firmware images for the virtual Vela RV and for tests.
//
//   velarv-mkimage --format h86|bin --code HEX --version MM.mm -o FILE [options]
//
// Options:
//   --name TEXT         name in the descriptor and the binary header (default: the version
//                       as MM.mm; at most 8 characters in the descriptor, 12 in the header)
//   --size BYTES        image size, descriptor included (default 4096)
//   --seed N            filler seed (default: code and version)
//   --base ADDR         H86 load address (default 0)
//   --record 16|32      H86 data bytes per record (default 16)
//   --addressing linear|segment   H86 extended address records (default linear)
//   --damage            flip one image byte after the checks were computed: a valid file
//                       whose image must not start
//   --break-line N      H86 only: spoil the record checksum of line N (1-based)
//   -V, --program-version  the program's own version (--version is taken by the image's)
#include "descriptor.h"
#include "program_version.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: velarv-mkimage --format h86|bin --code HEX --version MM.mm -o FILE [OPTION]...\n";

// A wrong command line: the usage on stderr.
void Usage() {
    std::fputs(kUsage, stderr);
}

// --help: what a man page is made from, on stdout.
void Help() {
    std::fputs(kUsage, stdout);
    std::fputs(
        "Make a firmware image for the virtual Vela RV or for tests: an H86 file or a binary\n"
        "image with its header, whose descriptor carries the code, version and name, and whose\n"
        "checks are computed over the image.\n"
        "\n"
        "  --format h86|bin      H86 records or a binary image with a header\n"
        "  --code HEX            firmware code in the descriptor (0 to FFFF)\n"
        "  --version MM.mm       firmware version in the descriptor\n"
        "  -o FILE               the file to write\n"
        "  --name TEXT           name in the descriptor and the binary header (default: the\n"
        "                        version as MM.mm; at most 8 characters in the descriptor,\n"
        "                        12 in the header)\n"
        "  --size BYTES          image size, descriptor included (default 4096)\n"
        "  --seed N              filler seed (default: code and version)\n"
        "  --base ADDR           H86 load address (default 0)\n"
        "  --record 16|32        H86 data bytes per record (default 16)\n"
        "  --addressing linear|segment\n"
        "                        H86 extended address records (default linear)\n"
        "  --damage              flip one image byte after the checks were computed: a valid\n"
        "                        file whose image must not start\n"
        "  --break-line N        H86 only: spoil the record checksum of line N (1-based)\n"
        "  --help                show this help and exit\n"
        "  -V, --program-version print the program's name and version and exit (--version\n"
        "                        is the firmware version of the image)\n"
        "\n"
        "Exit status: 0 when the file was written, 1 when it could not be, 2 for a wrong\n"
        "command line.\n",
        stdout);
}

bool ParseNumber(const char* text, unsigned long& value, int base = 0) {
    char* end = nullptr;
    value = std::strtoul(text, &end, base);
    return end != text && *end == '\0';
}

bool WriteFile(const std::string& path, const void* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "velarv-mkimage: cannot write %s\n", path.c_str());
        return false;
    }
    bool ok = std::fwrite(data, 1, size, file) == size;
    ok = std::fclose(file) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "velarv-mkimage: cannot write %s\n", path.c_str());
    return ok;
}

// Makes the checksum of line `number` wrong by one.
bool BreakLine(std::string& text, unsigned long number) {
    std::size_t start = 0;
    for (unsigned long line = 1; line < number; ++line) {
        start = text.find('\n', start);
        if (start == std::string::npos)
            return false;
        ++start;
    }
    std::size_t end = text.find('\n', start);
    if (start >= text.size() || end == std::string::npos || end - start < 11)
        return false;
    char& digit = text[end - 1];
    digit = digit == '0' ? '1' : '0';
    return true;
}

} // namespace

int main(int argc, char** argv) {
    std::string format, output, name;
    unsigned long code = 0x10000, size = 4096, seed = 0, base = 0, record = 16, breakLine = 0;
    std::uint16_t version = 0;
    bool haveVersion = false, damage = false;
    imagekit::Addressing addressing = imagekit::Addressing::Linear;

    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help") {
            Help();
            return 0;
        }
        if (arg == "-V" || arg == "--program-version") {
            tools::PrintProgramVersion("velarv-mkimage");
            return 0;
        }
        if (arg == "--damage") {
            damage = true;
            continue;
        }
        if (value == nullptr) {
            Usage();
            return 2;
        }
        ++i;
        if (arg == "--format")
            format = value;
        else if (arg == "-o")
            output = value;
        else if (arg == "--name")
            name = value;
        else if (arg == "--code")
            ok = ParseNumber(value, code, 16) && code <= 0xFFFF;
        else if (arg == "--version")
            ok = haveVersion = imagekit::ParseVersion(value, version);
        else if (arg == "--size")
            ok = ParseNumber(value, size) && size >= imagekit::kDescriptorSize && size <= 0x4000000;
        else if (arg == "--seed")
            ok = ParseNumber(value, seed);
        else if (arg == "--base")
            ok = ParseNumber(value, base) && base <= 0xFFFFFFFFul;
        else if (arg == "--record")
            ok = ParseNumber(value, record) && (record == 16 || record == 32);
        else if (arg == "--break-line")
            ok = ParseNumber(value, breakLine) && breakLine > 0;
        else if (arg == "--addressing") {
            std::string mode = value;
            ok = mode == "linear" || mode == "segment";
            addressing =
                mode == "segment" ? imagekit::Addressing::Segment : imagekit::Addressing::Linear;
        } else
            ok = false;
        if (!ok) {
            std::fprintf(stderr, "velarv-mkimage: bad option %s %s\n", arg.c_str(), value);
            Usage();
            return 2;
        }
    }
    if ((format != "h86" && format != "bin") || output.empty() || code > 0xFFFF || !haveVersion) {
        Usage();
        return 2;
    }
    if (name.empty())
        name = imagekit::VersionText(version);
    if (seed == 0)
        seed = code << 16 | version;

    std::vector<std::uint8_t> image = imagekit::MakeImage(
        static_cast<std::uint16_t>(code), version, name, size, static_cast<std::uint32_t>(seed));
    if (damage) {
        if (image.size() <= imagekit::kDescriptorSize) {
            std::fprintf(stderr, "velarv-mkimage: --damage needs an image behind the descriptor\n");
            return 2;
        }
        image.back() ^= 0x5A;
    }

    if (format == "bin") {
        std::vector<std::uint8_t> file =
            imagekit::MakeBinaryFile(static_cast<std::uint16_t>(code), name, image);
        return WriteFile(output, file.data(), file.size()) ? 0 : 1;
    }
    std::string text;
    if (!imagekit::WriteIntelHex(image.data(), image.size(), static_cast<std::uint32_t>(base),
                                 static_cast<unsigned>(record), addressing, text)) {
        std::fprintf(stderr, "velarv-mkimage: image does not fit the addressing\n");
        return 2;
    }
    if (breakLine != 0 && !BreakLine(text, breakLine)) {
        std::fprintf(stderr, "velarv-mkimage: no record line %lu\n", breakLine);
        return 2;
    }
    return WriteFile(output, text.data(), text.size()) ? 0 : 1;
}
