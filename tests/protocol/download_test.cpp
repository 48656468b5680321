// H86 images into the device's RAM: the driver's download of its runtime firmware and the
// update tool's download of an external installer, with the failures of each.
#include "devlink/trace.h"
#include "trace_capture.h"
#include "virtual_device.h"

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

// Reset frame the driver sends at the start of each download pass, so counting it in the tap
// counts the passes that reached the device. Its first two bytes, 04 00, are the frame length in
// little-endian order, the same layout NoBlockHoldsMoreThan247Bytes checks for RAM blocks.
const Bytes kDriverReset{0x04, 0x00, 0xF0, 0x0C};
// Differs from the driver's reset only in its last byte, so counting one form never counts the
// other.
const Bytes kUpdateToolReset{0x04, 0x00, 0xF0, 0xF4};

// A RAM block carries command byte 0x03 at index 2; requiring more than 8 bytes keeps the
// four-byte control frames out, whatever their third byte is.
bool IsRamBlock(const Bytes& frame) {
    return frame.size() > 8 && frame[2] == 0x03;
}

// Data counts of the RAM blocks in the order they were written.
std::vector<std::size_t> BlockCounts(const std::vector<Bytes>& frames) {
    std::vector<std::size_t> counts;
    for (const Bytes& frame : frames) {
        // Index 3 is the block's data count, a single byte, so a block can never report more than
        // 255.
        if (IsRamBlock(frame))
            counts.push_back(frame[3]);
    }
    return counts;
}

// A scratch folder for image files written by a test.
class ScratchDir {
public:
    // counter is static and shared by every instance, so two folders made in one process get
    // different names even when a later object sits at the address of a destroyed one.
    ScratchDir() {
        static int counter = 0;
        m_dir = std::filesystem::temp_directory_path() /
                ("protocol-" + std::to_string(reinterpret_cast<std::uintptr_t>(this)) + "-" +
                 std::to_string(counter++));
        std::filesystem::create_directories(m_dir);
    }
    // The error_code overload of remove_all reports failure instead of throwing, so a folder that
    // cannot be removed does not throw out of the destructor.
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    std::string Write(const char* name, const std::string& text) const {
        const std::filesystem::path path = m_dir / name;
        // Binary mode keeps each "\n" one byte; the temporary stream is flushed and closed at the
        // end of the statement, so the file is complete before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    // Only builds the path and writes nothing, which gives a name that is sure not to exist.
    std::string Path(const char* name) const { return (m_dir / name).string(); }

private:
    std::filesystem::path m_dir;
};

using DownloadTest = VirtualDevice;

// ---- Driver -------------------------------------------------------------------------------

TEST_F(DownloadTest, DriverLoadsItsRuntimeFirmwareAndStartsIt) {
    CRVDriverDevice device;
    OpenDriver(device);
    std::vector<std::string> reports;
    // Every start report is collected; an empty list afterwards means the device started without
    // text.
    device.SetStartReportHandler([&](const char* text) { reports.emplace_back(text); });

    // Pre-filled with "stale" so the empty-string check below proves a successful download clears
    // the buffer.
    char error[81] = "stale";
    ASSERT_TRUE(device.DownloadH86(Image("vmrvcl21.h86").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "");
    EXPECT_EQ(device.DownloadedRange().dwLowest, 0x10000u);
    // 0x13000 - 0x10000 = 0x3000 = 12288 bytes of image.
    EXPECT_EQ(device.DownloadedRange().dwHighest, 0x13000u);
    EXPECT_TRUE(reports.empty()) << "a start without remark is not reported";

    const std::vector<Bytes> frames = m_tap->Frames();
    ASSERT_GE(frames.size(), 4u);
    // Frame order: the reset first, then 04 00 00 FC, then the blocks; 04 00 F4 1A comes just
    // before the start frame 04 00 04 08, which is last.
    EXPECT_EQ(frames[0], kDriverReset);
    EXPECT_EQ(frames[1], (Bytes{0x04, 0x00, 0x00, 0xFC}));
    EXPECT_EQ(frames[frames.size() - 2], (Bytes{0x04, 0x00, 0xF4, 0x1A}));
    EXPECT_EQ(frames.back(), (Bytes{0x04, 0x00, 0x04, 0x08}));
    // 32-byte records make blocks of 64 bytes.
    const std::vector<std::size_t> counts = BlockCounts(frames);
    // 12288 / 64 = 192 blocks, and the next line requires every one of them to be full, so no
    // record is split or dropped at a block edge.
    EXPECT_EQ(counts.size(), 12288u / 64);
    EXPECT_EQ(std::count(counts.begin(), counts.end(), 64u), 12288 / 64);
    // The model acknowledged exactly the blocks the tap saw.
    EXPECT_EQ(Model().BlocksAcknowledged(), counts.size());

    std::uint16_t code = 0, version = 0;
    // A zero result means the started runtime answers requests.
    EXPECT_EQ(device.GetHwSwInfo(code, version), 0);
    EXPECT_EQ(Model().Runs(), simfw::Running::DriverRuntime);
}

TEST_F(DownloadTest, DriverReportsTheStartTextAndKeepsItsRange) {
    CRVDriverDevice device;
    OpenDriver(device);
    std::vector<std::string> reports;
    device.SetStartReportHandler([&](const char* text) { reports.emplace_back(text); });

    // 100 characters go in; the handler receives only the first 80, and only once.
    Model().SetStartText(std::string(100, 'k'));
    char error[81];
    ASSERT_TRUE(device.DownloadH86(Image("VMRVK1.H86").c_str(), error, sizeof error));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], std::string(80, 'k')) << "cut to 80 characters";
    // 16-byte records in segment addressing make blocks of 48 bytes.
    const std::vector<std::size_t> counts = BlockCounts(m_tap->Frames());
    ASSERT_FALSE(counts.empty());
    // Three 16-byte records fill a 48-byte block.
    EXPECT_EQ(counts.front(), 48u);
    // The end-of-file record counts at the extended address (segment 0x1000) plus 0000.
    EXPECT_EQ(device.DownloadedRange().dwLowest, 0x10000u);
    // 0x18000 + 6000 = 0x19770 is the upper bound from VMRVK1.H86.
    EXPECT_EQ(device.DownloadedRange().dwHighest, 0x18000u + 6000);

    // The range is kept from download to download.
    ASSERT_TRUE(device.DownloadH86(Image("vmrvcl21.h86").c_str(), error, sizeof error));
    EXPECT_EQ(device.DownloadedRange().dwLowest, 0x10000u);
    EXPECT_EQ(device.DownloadedRange().dwHighest, 0x18000u + 6000);
    std::uint16_t code = 0, version = 0;
    EXPECT_EQ(device.GetHwSwInfo(code, version), 0);
    EXPECT_EQ(code, 0x0106);
}

// One row of DriverFailureRows: settings for Plug, a fault armed on the model after opening, the
// expected DownloadH86 result and the expected count of driver resets.
struct DriverFailure {
    const char* what;
    simfw::Settings settings;
    std::function<void(simfw::DeviceModel&)> fault;
    bool loaded;
    std::size_t resets; // passes that reached the device
};

// A split or late acknowledgement is no acknowledgement for the driver. The device sends in
// order, so its later answers wait behind the late part (5 s here) and the second pass fails
// as well.
TEST_F(DownloadTest, DriverFailureRows) {
    simfw::Settings slowSplit;
    // The second half of a split acknowledgement comes 5000 ms after the first.
    slowSplit.splitDelayMs = 5000;
    // A single missing or short acknowledgement is overcome by the second pass and the image
    // loads; every other row fails on both passes. Each row expects two resets.
    const DriverFailure cases[] = {
        {"missing acknowledgement, once",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Missing, 1); },
         true,
         2},
        {"short acknowledgement, once",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Short, 1); },
         true,
         2},
        {"split acknowledgement, once", slowSplit,
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Split, 1); }, false, 2},
        {"late acknowledgement, once",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Late, 1, 5000); },
         false,
         2},
        {"missing acknowledgements",
         {},
         [](simfw::DeviceModel& m) { m.InjectAckFault(simfw::AckFault::Missing, 1000); },
         false,
         2},
        {"no answer at all", {}, [](simfw::DeviceModel& m) { m.DropNextFrames(100000); }, false, 2},
    };
    for (const DriverFailure& c : cases) {
        SCOPED_TRACE(c.what);
        // Each row plugs with its own settings, so the split delay of one row does not carry into
        // the next.
        Plug(c.settings);
        CRVDriverDevice device;
        OpenDriver(device);
        // Armed after OpenDriver, so the frames of opening are answered normally and only the
        // download meets the fault.
        c.fault(Model());
        char error[81];
        EXPECT_EQ(device.DownloadH86(Image("vmrvcl21.h86").c_str(), error, sizeof error), c.loaded);
        // A failed download reports this one text whatever the fault was.
        EXPECT_STREQ(error, c.loaded ? "" : "no answer from the Norda hardware");
        EXPECT_EQ(m_tap->CountFrames(kDriverReset), c.resets);
        // The driver pauses 200 ms before its second pass.
        EXPECT_TRUE(Slept(200)) << "pause before the second pass";
        // Only a loaded runtime is asked for GetHwSwInfo.
        if (c.loaded) {
            std::uint16_t code = 0, version = 0;
            EXPECT_EQ(device.GetHwSwInfo(code, version), 0);
        }
        // Closed before the next row plugs again.
        device.Close();
    }
}

TEST_F(DownloadTest, DriverDeviceUnpluggedWhileWaitingForAnAcknowledgement) {
    CRVDriverDevice device;
    OpenDriver(device);
    int removals = 0;
    device.SetRemovedHandler([&] { ++removals; });
    // The first block is taken but not acknowledged, and the device goes away after it.
    Model().InjectAckFault(simfw::AckFault::Missing, 1000);
    Model().UnplugAfterFrames(3);
    char error[81];
    EXPECT_FALSE(device.DownloadH86(Image("vmrvcl21.h86").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "no answer from the Norda hardware");

    // Removal is noticed asynchronously, so the test polls the hub for up to 10 s before checking
    // the device state.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_hub->Devices().at(0).present && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::uint8_t buffer[8];
    // Reading from a removed device yields 0 bytes.
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);
    EXPECT_TRUE(device.IsRemoved());
    // The removed handler fires exactly once, although both the download and the read meet the
    // absent device.
    EXPECT_EQ(removals, 1);
}

TEST_F(DownloadTest, DriverRefusesAMissingOrDamagedFileBeforeSendingAnything) {
    CRVDriverDevice device;
    OpenDriver(device);
    ScratchDir dir;
    char error[81];

    const std::string missing = dir.Path("nofile.h86");
    EXPECT_FALSE(device.DownloadH86(missing.c_str(), error, sizeof error));
    // The substring starts at the last separator and keeps it, so the expected text is "Error
    // opening ", the separator, the file name and " !"; the driver drops the folder part.
    const std::string fromSeparator = missing.substr(missing.find_last_of("/\\"));
    EXPECT_EQ(std::string(error), "Error opening " + fromSeparator + " !");

    EXPECT_FALSE(device.DownloadH86(Image("rvbadsum.h86").c_str(), error, sizeof error));
    EXPECT_STREQ(error, "rvbadsum.h86 line 5: wrong record checksum");

    // The third line announces 0x10 data bytes but carries only 4 and no checksum.
    const std::string cut = dir.Write("cut.h86", ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                                 ":10001000101112131415161718191A1B1C1D1E1F68\n"
                                                 ":1000200020212223\n");
    EXPECT_FALSE(device.DownloadH86(cut.c_str(), error, sizeof error));
    EXPECT_STREQ(error, "cut.h86 line 3: byte count runs past the line");

    // All three files are refused while parsing, before the reset frame, so the tap saw no frame
    // at all.
    EXPECT_TRUE(m_tap->Frames().empty()) << "nothing reached the device";
    // A file error skips the 200 ms pause of a second pass.
    EXPECT_FALSE(Slept(200)) << "no second pass for a file";
}

TEST_F(DownloadTest, DriverSendsTheLastBlockOfAnImageWithoutEndRecord) {
    CRVDriverDevice device;
    OpenDriver(device);
    ScratchDir dir;
    // Two records that continue each other, and no end-of-file record.
    const std::string path =
        dir.Write("noend.h86", ":10000000000102030405060708090A0B0C0D0E0F78\n"
                               ":10001000101112131415161718191A1B1C1D1E1F68\n");
    char error[81];
    // The records at 0x0000 and 0x0010 join into one 32-byte block, sent when the file ends
    // although no end record comes.
    EXPECT_TRUE(device.DownloadH86(path.c_str(), error, sizeof error));
    const std::vector<Bytes> frames = m_tap->Frames();
    EXPECT_EQ(BlockCounts(frames), (std::vector<std::size_t>{32}));
    EXPECT_EQ(Model().BlocksAcknowledged(), 1u);
}

// One H86 record of `count` bytes (values from `first` on) at `address`.
std::string Record(unsigned address, unsigned count, unsigned first) {
    char field[16];
    // The count is printed in two hex digits, so it has to stay at or below 255.
    std::snprintf(field, sizeof field, ":%02X%04X00", count, address);
    std::string line = field;
    unsigned sum = count + (address >> 8) + (address & 0xFF);
    for (unsigned i = 0; i < count; ++i) {
        // Values wrap at 0xFF, so a record starting at 252 goes 252, 253, 254, 255, 0, 1 and a run
        // continues across records.
        const unsigned value = (first + i) & 0xFF;
        std::snprintf(field, sizeof field, "%02X", value);
        line += field;
        sum += value;
    }
    // The outer mask turns a sum whose low byte is 0 into checksum 00 instead of 0x100.
    std::snprintf(field, sizeof field, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    return line + field;
}

TEST_F(DownloadTest, NoBlockHoldsMoreThan247Bytes) {
    CRVDriverDevice device;
    OpenDriver(device);
    ScratchDir dir;
    // Continuing records of 32, 220 and 255 bytes: the 220 would make the first block 252
    // bytes long, and the 255 alone is longer than a block.
    const std::string path = dir.Write("long.h86", Record(0x1000, 32, 0) + Record(0x1020, 220, 32) +
                                                       Record(0x10FC, 255, 252) + ":00000001FF\n");
    char error[81];
    ASSERT_TRUE(device.DownloadH86(path.c_str(), error, sizeof error)) << error;
    const std::vector<Bytes> frames = m_tap->Frames();
    // 0x1000 + 32 = 0x1020 and 0x1020 + 220 = 0x10FC, so each record starts where the last ended;
    // 32 + 220 = 252 exceeds 247, so the first block goes out at 32, the 220 goes alone and the
    // 255 splits into 247 + 8.
    EXPECT_EQ(BlockCounts(frames), (std::vector<std::size_t>{32, 220, 247, 8}));
    std::uint32_t expected = 0x1000;
    std::uint8_t value = 0;
    for (const Bytes& frame : frames) {
        if (!IsRamBlock(frame))
            continue;
        // Bytes 0 and 1 hold the whole frame's length in little-endian order.
        EXPECT_EQ(frame[0] | frame[1] << 8, static_cast<int>(frame.size()));
        // Bytes 4 to 6 hold a 24-bit big-endian address that must continue the previous block:
        // 0x1000, 0x1020, 0x10FC, then 0x10FC + 247 = 0x11F3.
        EXPECT_EQ(static_cast<std::uint32_t>(frame[4] << 16 | frame[5] << 8 | frame[6]), expected);
        for (std::size_t i = 0; i < frame[3]; ++i)
            ASSERT_EQ(frame[7 + i], value++) << "no byte lost or doubled";
        expected += frame[3];
    }
    EXPECT_EQ(Model().BlocksAcknowledged(), 4u);
}

// An extended linear address record: the upper 16 bits of the addresses that follow.
std::string ExtendedAddress(unsigned upper) {
    char line[32];
    const unsigned sum = 2 + 4 + (upper >> 8) + (upper & 0xFF);
    std::snprintf(line, sizeof line, ":02000004%04X%02X\n", upper, (0x100 - (sum & 0xFF)) & 0xFF);
    return line;
}

// Blocks at 0xF12345 (bits 23 to 20 set), 0x100010 (bit 20) and 0xE00100 (bits 23 to 21): the
// update tool keeps bits 20 to 0 and clears 23 to 21, the driver sends the address as it is.
// The device's RAM does not decode bits 23 to 21, so both land at the same place; what the
// device received and what its RAM holds afterwards are both checked.
TEST_F(DownloadTest, RamAddressBitsAsTheDeviceReceivesThem) {
    ScratchDir dir;
    const std::string path = dir.Write(
        "high.h86", ExtendedAddress(0x00F1) + Record(0x2345, 16, 0x40) + ExtendedAddress(0x0010) +
                        Record(0x0010, 16, 0x80) + ExtendedAddress(0x00E0) +
                        Record(0x0100, 16, 0xC0) + ":00000001FF\n");
    struct Case {
        const char* what;
        bool updateTool;
        // The block addresses as each tool sends them.
        std::vector<std::uint32_t> received;
    } cases[] = {
        {"driver", false, {0xF12345, 0x100010, 0xE00100}},
        {"update tool", true, {0x112345, 0x100010, 0x000100}},
    };
    // Where each block's bytes end up in RAM, the same for both tools.
    const std::uint32_t landed[] = {0x112345, 0x100010, 0x000100};
    const std::uint8_t first[] = {0x40, 0x80, 0xC0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each tool gets its own plug with default settings; the size check below requires the
        // write log to hold only that tool's three writes.
        Plug({});
        if (c.updateTool) {
            CRVUpdateDevice device;
            OpenUpdateTool(device);
            EXPECT_TRUE(device.DownloadH86(path.c_str())) << device.GetLastErrorText();
        } else {
            CRVDriverDevice device;
            OpenDriver(device);
            char error[81];
            EXPECT_TRUE(device.DownloadH86(path.c_str(), error, sizeof error)) << error;
        }
        // Each recorded write holds the address the device received, the address it placed the
        // data at, and the count.
        const std::vector<simfw::RamWrite> writes = Model().RamWrites();
        ASSERT_EQ(writes.size(), 3u);
        for (std::size_t i = 0; i < writes.size(); ++i) {
            EXPECT_EQ(writes[i].received, c.received[i]) << i;
            EXPECT_EQ(writes[i].placed, landed[i]) << i;
            EXPECT_EQ(writes[i].count, 16u) << i;
            Bytes expected(16);
            for (std::size_t k = 0; k < expected.size(); ++k)
                expected[k] = static_cast<std::uint8_t>(first[i] + k);
            EXPECT_EQ(Model().RamBytes(landed[i], 16), expected) << i;
        }
        // Where the bytes would be with bit 20 lost.
        EXPECT_EQ(Model().RamBytes(0x012345, 16), Bytes(16, 0xFF));
    }
}

// ---- Update tool ---------------------------------------------------------------------------

TEST_F(DownloadTest, UpdateToolLoadsAnExternalInstallerIntoRam) {
    // Captures the update tool's trace text for the checks on what was logged.
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    const std::string path = Image("rvinst0105.h86");
    ASSERT_TRUE(device.DownloadH86(path.c_str()));
    EXPECT_EQ(Model().Runs(), simfw::Running::Installer);
    EXPECT_EQ(Model().RunningVersion(), 0x0105);
    // The installer covers 0x20000..0x22000, the same range printed in the trace below.
    EXPECT_EQ(device.DownloadedRange().dwLowest, 0x20000u);
    EXPECT_EQ(device.DownloadedRange().dwHighest, 0x22000u);

    const std::string text = trace.Text();
    EXPECT_NE(text.find("--- download '" + path + "'\n"), std::string::npos);
    EXPECT_NE(text.find("+++++ Reset\n"), std::string::npos);
    EXPECT_NE(text.find("----- downloaded address range: 0x00020000..0x00022000\n"),
              std::string::npos);
    EXPECT_NE(text.find("+++++ Start application in RAM\n"), std::string::npos);
    // Data blocks are not traced; only the reset and the start frames appear as "tx:".
    EXPECT_EQ(CountOf(text, "tx:"), 2u) << "only the reset and the start are traced";
    // The first block joins three 16-byte records.
    EXPECT_EQ(BlockCounts(m_tap->Frames()).front(), 48u);
    // The start frame comes last.
    EXPECT_EQ(m_tap->Frames().back(), (Bytes{0x04, 0x00, 0x04, 0x08}));
}

// Unlike the driver, the update tool reports each download's own range and forgets it.
TEST_F(DownloadTest, UpdateToolReportsTheRangeOfEachDownloadAlone) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    ScratchDir dir;
    // One 16-byte record at 0x1000 and an end record at address 0000.
    const std::string low = dir.Write("low.h86", Record(0x1000, 16, 0) + ":00000001FF\n");
    ASSERT_TRUE(device.DownloadH86(Image("rvinst0105.h86").c_str()));
    ASSERT_TRUE(device.DownloadH86(low.c_str()));
    // The end record at 0000 gives the lower bound 0 and 0x1000 + 16 = 0x1010 the upper; the
    // installer's 0x22000 from the download before is not kept.
    EXPECT_EQ(device.DownloadedRange().dwLowest, 0x0u);
    EXPECT_EQ(device.DownloadedRange().dwHighest, 0x1010u);
    const std::string text = trace.Text();
    EXPECT_NE(text.find("----- downloaded address range: 0x00020000..0x00022000\n"),
              std::string::npos);
    EXPECT_NE(text.find("----- downloaded address range: 0x00000000..0x00001010\n"),
              std::string::npos)
        << text;
}

TEST_F(DownloadTest, UpdateToolRetriesOnceAfterAnUnansweredBlock) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // One short acknowledgement makes the first pass fail; the retry pass succeeds.
    Model().InjectAckFault(simfw::AckFault::Short, 1);
    ASSERT_TRUE(device.DownloadH86(Image("rvinst0105.h86").c_str()));
    EXPECT_EQ(Model().Runs(), simfw::Running::Installer);
    EXPECT_EQ(m_tap->CountFrames(kUpdateToolReset), 2u);
    // Each reset pauses 200 ms, and the retry 200 ms before its reset.
    const std::vector<std::uint32_t> sleeps = Sleeps();
    // Two resets at 200 ms each plus the 200 ms pause before the retry give three sleeps of 200.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200u), 3);
    const std::string text = trace.Text();
    // The first block is sent when the fourth 16-byte record arrives.
    EXPECT_NE(text.find("---- download - no answer from the Norda hardware (0x00020040)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("---- retry download 1\n"), std::string::npos);
}

TEST_F(DownloadTest, UpdateToolDownloadFailures) {
    TraceCapture trace(TraceForm::UpdateTool);
    CRVUpdateDevice device;
    OpenUpdateTool(device);

    // Withholding 1000 acknowledgements makes both passes fail.
    Model().InjectAckFault(simfw::AckFault::Missing, 1000);
    EXPECT_FALSE(device.DownloadH86(Image("rvinst0105.h86").c_str()));
    EXPECT_STREQ(device.GetLastErrorText(), "no answer from the Norda hardware");
    // Two resets: the first pass and one retry, no more.
    EXPECT_EQ(m_tap->CountFrames(kUpdateToolReset), 2u);
    EXPECT_EQ(m_tap->CountFrames({0x04, 0x00, 0x04, 0x08}), 0u) << "nothing is started";
    // Cleared so the file checks below meet no acknowledgement fault.
    Model().InjectAckFault(simfw::AckFault::None, 0);

    // Frame count before the two file failures, to show they send nothing.
    const std::size_t before = m_tap->Frames().size();
    const std::string missing = Image("nofile.h86");
    EXPECT_FALSE(device.DownloadH86(missing.c_str()));
    // Unlike the driver, the update tool names the full path.
    EXPECT_EQ(std::string(device.GetLastErrorText()), "Error opening " + missing + " !");
    EXPECT_FALSE(device.DownloadH86(Image("rvbadsum.h86").c_str()));
    EXPECT_STREQ(device.GetLastErrorText(), "rvbadsum.h86 line 5: wrong record checksum");
    EXPECT_EQ(m_tap->Frames().size(), before) << "nothing reached the device";
    // Only the acknowledgement failure retried; the two file errors added no retry line.
    EXPECT_EQ(CountOf(trace.Text(), "---- retry download 1"), 1u);
}

TEST_F(DownloadTest, UpdateToolDownloadInTheOneByteForm) {
    CRVUpdateDevice device;
    OpenUpdateTool(device);
    // With the next two frames dropped, ReadDeviceInfo must return 1 and leave the tool in the
    // one-byte length form.
    Model().DropNextFrames(2);
    ASSERT_EQ(device.ReadDeviceInfo(false), 1);
    ASSERT_TRUE(device.OneByteLength());
    ASSERT_TRUE(device.DownloadH86(Image("rvinst0105.h86").c_str()));
    EXPECT_EQ(Model().Runs(), simfw::Running::Installer);
    // In this form the start frame carries its length as the single byte 03 instead of 04 00.
    EXPECT_EQ(m_tap->Frames().back(), (Bytes{0x03, 0x04, 0x07}));
}

} // namespace
