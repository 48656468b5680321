// Drives the built TnVelaRV library through its three exports, loaded the way the Tarnic host
// program loads it.
#include "driver_settings.h"
#include "registry_fixture.h"
#include "tnvelarv/tnobject.h"

#include "os/event.h"
#include "os/library.h"
#include "os/module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

template <typename Condition> bool WaitFor(Condition condition, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::string LibraryPath() {
    return os::ModuleDirectory() + VELARV_DRIVER_FILE;
}

std::string GeneralErrorText(const Bytes& record) {
    return record.size() < 3 ? std::string() : std::string(record.begin() + 3, record.end());
}

class DriverLibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_library = os::SharedLibrary::Load(LibraryPath());
        ASSERT_TRUE(m_library.IsLoaded()) << LibraryPath() << ": " << m_library.Error();
        m_read = reinterpret_cast<PFN_TNRDOBJECT>(m_library.Symbol("TNRDOBJECT"));
        m_setEvent = reinterpret_cast<PFN_TNSETEVENT>(m_library.Symbol("TNSETEVENT"));
        m_write = reinterpret_cast<PFN_TNWROBJECT>(m_library.Symbol("TNWROBJECT"));
        ASSERT_NE(m_read, nullptr);
        ASSERT_NE(m_setEvent, nullptr);
        ASSERT_NE(m_write, nullptr);
        // The library may stay mapped between tests; start each from a closed, empty driver.
        ASSERT_EQ(m_setEvent(nullptr), TNERR_OK);
        ASSERT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
        Bytes record;
        for (int i = 0; i < 100 && Read(record) == TNERR_OK; ++i) {
        }
        ASSERT_EQ(Read(record), TNERR_NO_OBJECT);
    }
    void TearDown() override {
        if (m_setEvent)
            m_setEvent(nullptr);
    }

    std::uint16_t Write(const Bytes& bytes) {
        TNOBJECT record{};
        std::memcpy(&record, bytes.data(), bytes.size());
        return m_write(&record);
    }
    // The result, and in `record` exactly the bytes that the record's length covers.
    std::uint16_t Read(Bytes& record) {
        TNOBJECT buffer;
        std::memset(&buffer, 0xEE, sizeof buffer);
        const std::uint16_t result = m_read(&buffer);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(&buffer);
        record.assign(bytes, bytes + (result == TNERR_OK ? buffer.length : 0));
        if (result == TNERR_OK) {
            for (std::size_t i = buffer.length; i < sizeof buffer; ++i)
                EXPECT_EQ(bytes[i], 0xEE) << "written behind the record at " << i;
        }
        return result;
    }
    void* EventArgument(const os::Event& event) { return reinterpret_cast<void*>(event.Handle()); }

    os::SharedLibrary m_library;
    PFN_TNRDOBJECT m_read = nullptr;
    PFN_TNSETEVENT m_setEvent = nullptr;
    PFN_TNWROBJECT m_write = nullptr;
};

TEST_F(DriverLibraryTest, UnknownDriverIdentifierIsAnsweredWithGeneralError) {
    const struct {
        std::uint8_t identifier;
        const char* text;
    } cases[] = {
        {0x05, "Driver group: unknown object identifier 0x05"},
        {0x00, "Driver group: unknown object identifier 0x00"},
        {0x03, "Driver group: unknown object identifier 0x03"}, // open result goes to the host only
        {0x07, "Driver group: unknown object identifier 0x07"},
        {0xAB, "Driver group: unknown object identifier 0xab"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(Write({0x03, 0x00, c.identifier}), TNERR_OK);
        Bytes record;
        ASSERT_EQ(Read(record), TNERR_OK);
        ASSERT_EQ(record.size(), 47u);
        EXPECT_EQ(record[0], 47);
        EXPECT_EQ(record[1], 0x02);
        EXPECT_EQ(record[2], 0xFF);
        EXPECT_EQ(GeneralErrorText(record), c.text);
        EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
    }
}

TEST_F(DriverLibraryTest, ClosedChannelRefusesDeviceRecordsAndInformationRequest) {
    const Bytes refused[] = {
        {0x03, 0x00, 0x06},                         // information request
        {0x05, 0x01, 0x02, 0x03, 0x04},             // a device record
        {0x08, 0x03, 0x1E, 0x00, 0, 0, 0, 0},       // flow-control setting: no answer either
        {0x07, 0xFF, 0x00, 0x00, 0x01, 0x01, 0x01}, // interface start
        {0x00, 0x01, 0x02},                         // length 0
    };
    for (const auto& record : refused) {
        EXPECT_EQ(Write(record), TNERR_CHANNEL_OPEN) << int(record[1]) << "/" << int(record[2]);
    }
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverLibraryTest, NullArgumentsChangeNothing) {
    EXPECT_EQ(m_write(nullptr), TNERR_CHANNEL_OPEN);
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);

    ASSERT_EQ(Write({0x03, 0x00, 0x05}), TNERR_OK);
    EXPECT_EQ(m_read(nullptr), TNERR_NO_OBJECT);
    ASSERT_EQ(Read(record), TNERR_OK); // still there
    EXPECT_EQ(record.size(), 47u);
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverLibraryTest, PostedRecordSignalsTheHostEvent) {
    os::Event event(os::Event::Mode::AutoReset);
    ASSERT_TRUE(event.IsValid());
    ASSERT_EQ(m_setEvent(EventArgument(event)), TNERR_OK);
    EXPECT_FALSE(event.Wait(0));
    ASSERT_EQ(Write({0x03, 0x00, 0x05}), TNERR_OK);
    EXPECT_TRUE(event.Wait(10000));
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_OK);

    // A null event stops the signalling; the records can still be polled.
    ASSERT_EQ(m_setEvent(nullptr), TNERR_OK);
    ASSERT_EQ(Write({0x03, 0x00, 0x09}), TNERR_OK);
    EXPECT_FALSE(event.Wait(200));
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(GeneralErrorText(record), "Driver group: unknown object identifier 0x09");
}

TEST_F(DriverLibraryTest, WithoutHostEventRecordsArePollable) {
    ASSERT_EQ(Write({0x03, 0x00, 0x05}), TNERR_OK);
    ASSERT_EQ(Write({0x03, 0x00, 0x06}), TNERR_CHANNEL_OPEN);
    ASSERT_EQ(Write({0x03, 0x00, 0x08}), TNERR_OK);
    Bytes record;
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(GeneralErrorText(record), "Driver group: unknown object identifier 0x05");
    ASSERT_EQ(Read(record), TNERR_OK);
    EXPECT_EQ(GeneralErrorText(record), "Driver group: unknown object identifier 0x08");
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverLibraryTest, FiftiethRecordWaitsUntilTheHostReads) {
    std::atomic<int> written{0};
    std::atomic<int> failures{0};
    std::thread writer([&] {
        for (int i = 0; i < 50; ++i) {
            if (Write({0x03, 0x00, static_cast<std::uint8_t>(0x10 + i)}) != TNERR_OK)
                ++failures;
            ++written;
        }
    });
    const bool reached49 = WaitFor([&] { return written.load() >= 49; }, 30s);
    // Several 100 ms wait steps later the fiftieth is still waiting for room.
    std::this_thread::sleep_for(400ms);
    const int whileFull = written.load();
    Bytes record;
    const std::uint16_t first = Read(record);
    const bool reached50 = WaitFor([&] { return written.load() == 50; }, 30s);
    if (!reached50) {
        for (int i = 0; i < 50; ++i)
            Read(record); // frees the writer so the test can end
    }
    writer.join();

    ASSERT_TRUE(reached49);
    EXPECT_EQ(whileFull, 49);
    ASSERT_EQ(first, TNERR_OK);
    EXPECT_EQ(record[2], 0xFF);
    ASSERT_TRUE(reached50);
    EXPECT_EQ(failures.load(), 0);
    for (int i = 1; i < 50; ++i) {
        ASSERT_EQ(Read(record), TNERR_OK) << i;
        char expected[64];
        std::snprintf(expected, sizeof expected, "Driver group: unknown object identifier 0x%02x",
                      0x10 + i);
        EXPECT_EQ(GeneralErrorText(record), expected);
    }
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

// No device can be opened yet: the open reports that and leaves the channel closed.
// Without the driver's registry settings ("Dll") an open fails silently: no open result,
// and the channel stays closed. (Opens with settings run against a simulator daemon in
// tests/driver_open.)
TEST_F(DriverLibraryTest, OpenWithoutSettingsPostsNothingAndStaysClosed) {
    // The key exists without values (other test programs may have left settings there).
    ASSERT_TRUE(testreg::Install(DriverSettings()));
    os::Event event(os::Event::Mode::AutoReset);
    ASSERT_EQ(m_setEvent(EventArgument(event)), TNERR_OK);
    Bytes open(20, 0);
    open[0] = 20;
    open[2] = 0x02;
    open[3] = 1; // device index
    std::memcpy(&open[4], "CL21", 4);
    // The open runs inside the call, so whatever it posts is queued when it returns.
    ASSERT_EQ(Write(open), TNERR_OK);
    EXPECT_FALSE(event.Wait(0));
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);

    EXPECT_EQ(Write({0x05, 0x01, 0x02, 0x03, 0x04}), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(Write({0x03, 0x00, 0x06}), TNERR_CHANNEL_OPEN);
    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

TEST_F(DriverLibraryTest, CloseWithoutOpenPostsNothing) {
    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    EXPECT_EQ(Write({0x03, 0x00, 0x04}), TNERR_OK);
    Bytes record;
    EXPECT_EQ(Read(record), TNERR_NO_OBJECT);
}

} // namespace
