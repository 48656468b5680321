// Host writes of any shape against every firmware of the virtual device. The first byte picks
// the firmware; the rest is a chain of [n][n bytes] writes, each followed by a step of time.
#include "simfw/device_model.h"

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace {

using simfw::Output;

// Aborts the run, which the fuzzer reports as a crash, when a data output carries no bytes.
// Outputs of other kinds are not checked.
void Check(const std::vector<Output>& outputs) {
    for (const auto& o : outputs)
        if (o.kind == Output::Kind::Data && o.bytes.empty())
            std::abort(); // the link never carries an empty answer
}

// Sets up the model according to mode % 5. Values 0 to 2 send an image as blocks and then one more
// frame, 3 leaves the model as it starts, and 4 sends one fixed four-byte frame.
void Bring(simfw::DeviceModel& model, std::uint8_t mode) {
    const std::uint16_t codes[] = {0x0106, 0x0105, 0x01FD, 0x0107};
    if (mode % 5 == 4) {
        model.OnHostFrame(std::vector<std::uint8_t>{0x04, 0x00, 0x05, 0x02}, 0);
        return;
    }
    if (mode % 5 == 3)
        return; // bootloader
    // Only mode % 5 values of 0, 1 and 2 reach this line. The full mode byte is passed as the
    // image's last argument.
    const auto image = simfw::BuildImage(codes[mode % 5], 0x0201, "FZ", 200, mode);
    for (std::size_t at = 0; at < image.size(); at += 40) {
        const std::size_t n = std::min<std::size_t>(40, image.size() - at);
        // The length byte n + 8 counts the seven header bytes, the n data bytes and the sum byte,
        // so a full 40-byte chunk gives 48. Only the low 16 bits of the offset go into the frame.
        std::vector<std::uint8_t> f{
            static_cast<std::uint8_t>(n + 8), 0,    0x03,
            static_cast<std::uint8_t>(n),     0x01, static_cast<std::uint8_t>(at >> 8),
            static_cast<std::uint8_t>(at)};
        f.insert(f.end(), image.begin() + static_cast<std::ptrdiff_t>(at),
                 image.begin() + static_cast<std::ptrdiff_t>(at + n));
        // The last byte is the sum of every earlier byte of the frame, wrapping modulo 256.
        std::uint8_t sum = 0;
        for (auto b : f)
            sum = static_cast<std::uint8_t>(sum + b);
        f.push_back(sum);
        model.OnHostFrame(f, 0);
    }
    model.OnHostFrame(std::vector<std::uint8_t>{0x04, 0x00, 0x04, 0x08}, 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    simfw::Settings settings;
    settings.debugCounterPeriodMs = 7;
    settings.autoStartMs = 50;
    // Bit 6 of the first byte shrinks the receive buffer. Bit 7 injects an acknowledge fault whose
    // kind is the first byte modulo 5.
    if (data[0] & 0x40)
        settings.rxBufferBytes = 300;
    simfw::DeviceModel model(settings);
    if (data[0] & 0x80)
        model.InjectAckFault(static_cast<simfw::AckFault>(data[0] % 5), 3, 5);
    Bring(model, data[0]);
    std::uint64_t now = 1;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        // A length byte larger than what remains is cut to the rest, so [5, a, b] writes only a
        // and b and ends the loop.
        const std::size_t n = std::min<std::size_t>(rest[0], rest.size() - 1);
        Check(model.OnHostFrame(rest.subspan(1, n), now));
        rest = rest.subspan(1 + n);
        now += 3;
        Check(model.Poll(now));
    }
    Check(model.Poll(now + 100000));
    // After the final poll far ahead, anything still due by then means it was not handed out. The
    // driver runtime is exempt from this check.
    if (model.NextDueMs() && *model.NextDueMs() <= now + 100000 &&
        model.Runs() != simfw::Running::DriverRuntime)
        std::abort(); // everything due was handed out
    return 0;
}
