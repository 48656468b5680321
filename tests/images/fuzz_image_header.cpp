// Fuzz target: the header line of binary images and the image descriptor.
#include "descriptor.h"
#include "devlink/firmware_image.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

// Feeds the same bytes to ParseImageHeader through views of 32, 128, 250 and all bytes, then to
// GetInfoBlockFromBuf and imagekit::ReadDescriptor. It aborts when a parse that reports success
// gives an image offset past the viewed bytes, a name longer than 12 or 13 characters, or a
// descriptor length past the input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t looked : {size_t{32}, size_t{128}, size_t{250}, size}) {
        size_t n = looked < size ? looked : size;
        ImageHeader header;
        if (ParseImageHeader(data, n, 12, header)) {
            if (header.nImageOffset > n || std::strlen(header.szName) > 12)
                std::abort();
        }
    }
    FirmwareInfo info;
    if (GetInfoBlockFromBuf(data, size, info) && std::strlen(info.szName) > 13)
        std::abort();

    imagekit::Descriptor descriptor;
    imagekit::Check check = imagekit::ReadDescriptor(data, size, descriptor);
    if (check == imagekit::Check::Ok && descriptor.length > size)
        std::abort();
    return 0;
}
