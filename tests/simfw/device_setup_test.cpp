// A device set up from the text of its spec: flash slots, what runs at power-up, unanswered
// information blocks, failing restarts and the PassThru runtime's buffer.
#include "sim/device_spec.h"
#include "simfw/control.h"
#include "simfw/virtual_firmware.h"
#include "simfw_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

namespace simfw::test {
namespace {

// EXPECT rather than ASSERT, so a spec that fails to parse is reported and the settings are still
// built from whatever the spec holds.
Settings FromSpec(const std::string& text) {
    sim::DeviceSpec spec;
    std::string error;
    EXPECT_TRUE(sim::ParseDeviceSpec(text, spec, error)) << text << ": " << error;
    return SettingsFor(spec);
}

// The InfoBlock behind the three bytes that precede it.
Bytes Block(const Bytes& answer) {
    // Answers of three bytes or fewer give an empty block instead of reading past the end.
    return answer.size() > 3 ? Bytes(answer.begin() + 3, answer.end()) : Bytes{};
}

// The expected content of an information block is the same version record that a flash of that
// code and name writes.
Bytes InfoBlockOf(std::uint16_t code, const std::string& name) {
    return VersionRecord(code, name);
}

TEST(DeviceSetup, SlotsAndWhatRunsComeFromTheSpec) {
    struct Case {
        const char* spec;
        Bytes boot, installer, app;
        std::size_t hwswLength; // 22 short form (loader), 64 PassThru runtime
        std::uint16_t runningCode;
    } cases[] = {
        {"serial=1", InfoBlockOf(0x01FE, "02.10"), InfoBlockOf(0x01FD, "01.06"), B({0xFF, 0xFF, 0}),
         22, 0x01FE},
        {"serial=1,boot=02.08,inst=empty,app=01.05", InfoBlockOf(0x01FE, "02.08"),
         B({0xFF, 0xFF, 0}), InfoBlockOf(0x0105, "01.05"), 22, 0x01FE},
        {"serial=1,boot=02FE:2.00,app=0105:01.04,run=app", InfoBlockOf(0x02FE, "2.00"),
         InfoBlockOf(0x01FD, "01.06"), InfoBlockOf(0x0105, "01.04"), 64, 0x0105},
        // Nothing sound to run: the bootloader stays.
        {"serial=1,run=app", InfoBlockOf(0x01FE, "02.10"), InfoBlockOf(0x01FD, "01.06"),
         B({0xFF, 0xFF, 0}), 22, 0x01FE},
    };
    // Information blocks 0, 1 and 2 are the bootloader, installer and application slots, and an
    // empty slot answers FF FF 00. "boot=02.08" keeps the default code 0x01FE, "app=01.05" gives
    // code 0x0105, and "app=0105:01.04" states the code itself. The runtime's 64-byte HwSwInfo
    // shows that run=app took effect.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        Device d(FromSpec(c.spec));
        EXPECT_EQ(Block(d.Send(InfoBlock(0))), c.boot);
        EXPECT_EQ(Block(d.Send(InfoBlock(1))), c.installer);
        EXPECT_EQ(Block(d.Send(InfoBlock(2))), c.app);
        const Bytes answer = d.Send(kHwSwInfo);
        ASSERT_EQ(answer.size(), c.hwswLength);
        EXPECT_EQ(d.model.RunningCode(), c.runningCode);
    }
    // The running PassThru runtime reports the application slot's version.
    Device d(FromSpec("serial=000123,app=01.04,run=app"));
    const Bytes answer = d.Send(kHwSwInfo);
    ASSERT_EQ(answer.size(), 64u);
    EXPECT_EQ(TextAt(answer, 15, 9), "01.04");
    EXPECT_EQ(Le16(answer, 60), 0x0105);
    EXPECT_EQ(Le16(answer, 62), 0x0104);
}

TEST(DeviceSetup, InformationBlocksFailTheFirstNTimesAfterEachPowerUp) {
    Device d(FromSpec("serial=1,infoblock-fail=3"));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(d.Send(InfoBlock(0)).empty()) << i;
    d.Send(kReset); // a reset does not re-arm them
    EXPECT_EQ(Block(d.Send(InfoBlock(0))), InfoBlockOf(0x01FE, "02.10"));
    // A power-up re-arms the count, so the next request fails again.
    d.model.PowerUp(d.now);
    EXPECT_TRUE(d.Send(InfoBlock(0)).empty());

    std::string error;
    Device e;
    // The control form arms the same failure on the running model, here once, and it applies to
    // any block number.
    ASSERT_TRUE(ApplyControl(e.model, "infoblock-fail=1", e.now, error)) << error;
    EXPECT_TRUE(e.Send(InfoBlock(2)).empty());
    EXPECT_FALSE(e.Send(InfoBlock(2)).empty());
}

TEST(DeviceSetup, RestartFromFlashFailsWithTheText) {
    // 0x0F is the frame length: three header bytes plus the twelve characters of "flash broken".
    const Bytes restartText =
        B({0x0F, 0x02, 0xFF, 'f', 'l', 'a', 's', 'h', ' ', 'b', 'r', 'o', 'k', 'e', 'n'});
    Device d(FromSpec("serial=1,app=01.05,restart-text=flash broken"));
    // Control 0x2A makes the next reset a restart from flash, which answers with the restart text
    // and leaves the bootloader running.
    d.Send(Control(0x2A));
    EXPECT_EQ(d.Send(kReset), restartText);
    EXPECT_EQ(d.model.Runs(), Running::Bootloader);
    // A start from flash (2C, StartFirmware) is not a restart: it runs.
    d.Send(Control(0x2C));
    EXPECT_EQ(d.Send(B({0x04, 0x00, 0x06, 0x00})), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);

    std::string error;
    // An empty value clears the restart text, so the same restart now runs the application and
    // answers OK.
    ASSERT_TRUE(ApplyControl(d.model, "restart-text=", d.now, error)) << error;
    d.Send(Control(0x2A));
    EXPECT_EQ(d.Send(kReset), kTextOk);
    EXPECT_EQ(d.model.Runs(), Running::PassThruRuntime);
}

TEST(DeviceSetup, PassThruBufferTakesWhatFitsAndReportsFull) {
    // The buffer holds 100 bytes and drains 1 byte per ms. Tracing the steps: 60 fit; then 40 fit
    // and fill it; then nothing fits; 10 ms later 10 have drained and 10 fit; 50 ms later 50 have
    // drained, leaving room for 20, so 70 are held and the buffer is not full.
    Settings settings = FromSpec("serial=1,app=01.05,run=app,buffer=100,drain=1");
    Device d(settings);
    ASSERT_EQ(d.model.Runs(), Running::PassThruRuntime);
    struct Step {
        std::uint64_t advanceMs;
        std::size_t size, accepted;
        bool full;
    } steps[] = {
        {0, 60, 60, false}, // 60 of 100
        {0, 60, 40, true},  // only 40 fit: buffer full
        {0, 10, 0, true},   // nothing fits
        {10, 20, 10, true}, // 10 drained meanwhile
        {50, 20, 20, false},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.size);
        // The clock moves first, and Advance(0) polls the model at the new time, so draining and
        // due output happen before the write.
        d.now += s.advanceMs;
        d.Advance(0);
        const Bytes block(s.size, 0x5A);
        WriteResult result;
        // Passing a WriteResult makes OnHostFrame report how many bytes were taken and whether the
        // buffer is full; the echoed bytes must be just the taken ones.
        const Bytes echoed = Device::Join(d.Chunks(d.model.OnHostFrame(block, d.now, &result)));
        EXPECT_EQ(result.accepted, s.accepted);
        EXPECT_EQ(result.bufferFull, s.full);
        EXPECT_EQ(echoed, Bytes(s.accepted, 0x5A)) << "what was taken comes back";
    }

    // Forced by control: taken whole, reported full, once.
    Device e(FromSpec("serial=1,app=01.05,run=app"));
    std::string error;
    ASSERT_TRUE(ApplyControl(e.model, "buffer-full=1", e.now, error)) << error;
    // A forced full report takes the whole write and reports full once, and the next write is
    // reported normally.
    for (bool full : {true, false}) {
        WriteResult result;
        e.model.OnHostFrame(Bytes(8, 1), e.now, &result);
        EXPECT_EQ(result.accepted, 8u);
        EXPECT_EQ(result.bufferFull, full);
    }
}

// replay=FILE: the trace's batch records become the replayed session (the driver's own
// frames, its "tx:" lines of queued records and the received-record lines are no records
// of it); a file that cannot be used is refused when the device is made.
TEST(DeviceSetup, ReplayReadsTheTraceWhenTheDeviceIsMade) {
    const auto dir = std::filesystem::temp_directory_path();
    const auto trace =
        dir / ("velarv-setup-replay-" + std::to_string(std::random_device{}()) + ".txt");
    std::ofstream(trace) << "libTnVelaRV.so -- Dec 18 2026-03:46:29\n"
                            "0000001000 +++++ DriverOpen\n"
                            "0000001001 Send\n"
                            "0000001002 tx: 04 00 00 fc\n"
                            "0000001100 TX:\n"
                            "0000001100   (01) --> 07 ff 00 00 01 01 01\n"
                            "0000001200 tx: 06 f0 2a 00 10 89\n"
                            "0000001201 TX:\n"
                            "0000001201   (01) --> 06 f0 2a 00 10 89\n"
                            "0000001203 RX:\n"
                            "0000001203   (00) <-- 04 f0 2b 01\n"
                            "0000001204 > 04 f0 2b 01 <\n";
    const Settings settings = FromSpec("serial=1,replay=" + trace.string() + ",replay-speed=max");
    // The file is removed right after the settings are built, which proves the trace was read when
    // the device was made.
    std::filesystem::remove(trace);
    ASSERT_TRUE(settings.replay);
    using Dir = ReplayStep::Direction;
    // Only "(NN) -->" lines (host to device) and "(NN) <--" lines (device to host) become steps.
    const std::vector<std::pair<Dir, Bytes>> expected = {
        {Dir::HostToDevice, B({0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01})},
        {Dir::HostToDevice, B({0x06, 0xF0, 0x2A, 0x00, 0x10, 0x89})},
        {Dir::DeviceToHost, B({0x04, 0xF0, 0x2B, 0x01})}};
    std::vector<std::pair<Dir, Bytes>> steps;
    for (const auto& step : *settings.replay)
        steps.emplace_back(step.direction, step.bytes);
    EXPECT_EQ(steps, expected);
    EXPECT_EQ(settings.replay->back().line, 11u);
    EXPECT_EQ(settings.replay->back().tickMs, 1203u);
    // "replay-speed=max" is held as speed 0.
    EXPECT_EQ(settings.replayOptions.speed, 0u);

    sim::DeviceSpec spec;
    std::string error;
    // A missing file still parses as a spec; the refusal comes only when SettingsFor builds the
    // device, as an exception.
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=1,replay=" + (dir / "no-such-trace.txt").string(),
                                     spec, error));
    EXPECT_THROW(SettingsFor(spec), std::invalid_argument);
}

} // namespace
} // namespace simfw::test
