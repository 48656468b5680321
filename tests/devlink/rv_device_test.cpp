/*
 * Tests CRVDevice on a simulated bus. Each test plugs a virtual device, drives opens, events,
 * reads, writes, removals and handle notifications through CRVDevice, and then checks three
 * things: the frames the device's responder recorded, the tap's read counter and hooks, and the
 * trace text captured meanwhile. The fixture builds a fresh VirtualBus, wraps it in a TapBus and
 * installs that as the system device bus before each test, so the device code reaches the
 * simulated devices through os. The cases cover the Driver, UpdateTool and PassThru variants,
 * whose answers to removal differ as the tests show.
 */
#include "change_bus.h"
#include "devlink/rv_device.h"
#include "sim/virtual_bus.h"
#include "tap_bus.h"
#include "trace_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts occurrences, including overlapping ones, because each search resumes one character after
// the previous match. For example, "aa" occurs twice in "aaa".
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// One virtual device behind a tap; the device's frames are recorded by its responder.
class RvDeviceTest : public ::testing::Test {
protected:
    // Each test gets a new virtual bus, so no plugged device or queued data carries over between
    // tests.
    void SetUp() override {
        m_bus = sim::VirtualBus::Create();
        m_tap = std::make_shared<TapBus>(m_bus);
        os::SetSystemDeviceBus(m_tap);
    }
    // The system bus is cleared so that later code no longer reaches this test's tap.
    void TearDown() override { os::SetSystemDeviceBus(nullptr); }

    // Each call replaces m_responder, so after two Plugs only the last device's frames are
    // visible.
    void Plug(const std::string& spec) {
        m_responder = std::make_shared<sim::Responder>();
        ASSERT_TRUE(m_bus->Plug(spec, m_responder)) << spec;
    }
    // Queues bytes as if the device with this serial had sent them.
    void Send(const std::string& serial, const Bytes& bytes) {
        ASSERT_TRUE(m_bus->GetHub().SendToHost(serial, bytes));
    }

    std::shared_ptr<sim::VirtualBus> m_bus;
    std::shared_ptr<TapBus> m_tap;
    std::shared_ptr<sim::Responder> m_responder;
};

TEST_F(RvDeviceTest, DriverOpenRegistersTheDataEventAndReads) {
    Plug("pid=0x0C,serial=000042");
    CRVDevice device(Deliverable::Driver);
    // A device is usable only after both Open and CreateEvents have succeeded.
    EXPECT_FALSE(device.IsUsable());
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    ASSERT_TRUE(device.CreateEvents());
    EXPECT_TRUE(device.IsUsable());
    EXPECT_TRUE(device.HasDataEvent());

    Send("000042", {1, 2, 3});
    EXPECT_TRUE(device.WaitDataEvent(5000));
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(device.ReadBlock(buffer, 0), 0u);
    EXPECT_EQ(m_tap->reads.load(), 0) << "a read of size 0 makes no call";
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 3u);
    EXPECT_EQ(Bytes(buffer, buffer + 3), (Bytes{1, 2, 3}));
    // The three queued bytes were consumed by the previous read, so nothing is left.
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);

    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.HasDataEvent());
    // The device is free again.
    CRVDevice other(Deliverable::Driver);
    EXPECT_TRUE(other.Open(CUsbDevice::kTypeMaskDriver, 0));
}

// A device whose system runs out of events after `m_left` more.
class ScarceEventDevice : public CRVDevice {
public:
    ScarceEventDevice(Deliverable deliverable, int left) : CRVDevice(deliverable), m_left(left) {}

private:
    std::shared_ptr<os::Event> NewEvent(os::Event::Mode mode) override {
        return m_left-- > 0 ? CRVDevice::NewEvent(mode) : nullptr;
    }
    int m_left;
};

TEST_F(RvDeviceTest, CreateEventsFailsWhenAnEventCannotBeMade) {
    Plug("pid=0x09,serial=000042");
    for (Deliverable deliverable : {Deliverable::Driver, Deliverable::UpdateTool}) {
        // The open makes the data event first; then the read and the write event.
        for (int left : {1, 2}) {
            SCOPED_TRACE(left);
            ScarceEventDevice device(deliverable, left);
            ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
            EXPECT_FALSE(device.CreateEvents());
        }
        ScarceEventDevice device(deliverable, 3);
        ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
        EXPECT_TRUE(device.CreateEvents());
    }
}

TEST_F(RvDeviceTest, DriverWriteTraces) {
    Plug("pid=0x09,serial=000042");
    TraceCapture trace(TraceForm::Driver);
    CRVDevice device(Deliverable::Driver);
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    ASSERT_TRUE(device.CreateEvents());
    // The trace must show a Send line and the bytes in lower-case hex, and no WrittenBytes line.
    const std::uint8_t frame[] = {0x04, 0x03, 0x0A, 0x00};
    EXPECT_TRUE(device.WriteBlock(frame, sizeof frame));
    ASSERT_EQ(m_responder->Frames().size(), 1u);
    EXPECT_EQ(m_responder->Frames()[0], Bytes(frame, frame + 4));
    std::string text = trace.Text();
    EXPECT_NE(text.find(" Send\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" tx: 04 03 0a 00\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("WrittenBytes"), std::string::npos) << text;
}

TEST_F(RvDeviceTest, WritesOnAClosedOrRemovedDeviceDoNothing) {
    Plug("pid=0x09,serial=000042");
    TraceCapture trace(TraceForm::Driver);
    const std::uint8_t frame[] = {0x04, 0x03, 0x0A, 0x00};
    // Each round unplugs the device and plugs it back under the same serial and responder, so the
    // next variant finds it again.
    for (Deliverable variant : {Deliverable::Driver, Deliverable::UpdateTool}) {
        CRVDevice device(variant);
        // Writing before Open fails.
        EXPECT_FALSE(device.WriteBlock(frame, sizeof frame));
        ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
        device.CreateEvents();
        ASSERT_TRUE(m_bus->Unplug("000042"));
        EXPECT_FALSE(device.WriteBlock(frame, sizeof frame)); // finds the removal
        EXPECT_TRUE(device.IsRemoved());
        // The trace is snapshotted here to prove that the calls below add nothing to it.
        const std::string before = trace.Text();
        EXPECT_FALSE(device.WriteBlock(frame, sizeof frame));
        std::uint8_t buffer[8];
        EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);
        EXPECT_EQ(trace.Text(), before) << "no trace line after the removal";
        ASSERT_TRUE(m_bus->Plug("pid=0x09,serial=000042", m_responder));
    }
    // No frame reached the device in either round.
    EXPECT_TRUE(m_responder->Frames().empty());
}

TEST_F(RvDeviceTest, AccessDeniedRemovesOnceInTheDriver) {
    Plug("pid=0x09,serial=000042");
    CRVDevice device(Deliverable::Driver);
    std::atomic<int> removals{0};
    // Counts how often the device reports a removal.
    device.SetRemovedHandler([&] { ++removals; });
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    device.CreateEvents();

    // Another error leaves the flag clear.
    m_tap->failNextRead = os::kErrorGenFailure;
    std::uint8_t buffer[8];
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(device.IsRemoved());

    // Two reads fail with ERROR_ACCESS_DENIED, both started before the flag was set (the
    // second runs inside the first, as another thread would): one removal.
    m_tap->failNextRead = os::kErrorAccessDenied;
    bool nested = false;
    // The nested guard makes the inner read skip the hook, so there is only one level of nesting.
    // Once the inner read has failed the count is 1, and it is still 1 after the outer read
    // returns, so the outer read's report is suppressed.
    m_tap->afterRead = [&](int, std::uint32_t) {
        if (nested)
            return;
        nested = true;
        m_tap->failNextRead = os::kErrorAccessDenied;
        std::uint8_t inner[8];
        EXPECT_EQ(device.ReadBlock(inner, sizeof inner), 0u);
        EXPECT_EQ(removals.load(), 1);
    };
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);
    m_tap->afterRead = nullptr;
    EXPECT_TRUE(nested);
    EXPECT_TRUE(device.IsRemoved());
    EXPECT_FALSE(device.IsUsable());
    EXPECT_EQ(removals.load(), 1);
    EXPECT_TRUE(device.IsOpen()) << "the driver closes through its own handler";

    // Later transfers stop at the flag; clearing it (a new open) arms the check again.
    ASSERT_TRUE(m_bus->Unplug("000042"));
    const std::uint8_t frame[] = {0x04, 0x03, 0x0A, 0x00};
    // The flag stops the write before it reaches the unplugged device, so no second report is
    // made.
    EXPECT_FALSE(device.WriteBlock(frame, sizeof frame));
    EXPECT_EQ(removals.load(), 1);
    device.ClearRemoved();
    // With the flag cleared, the write reaches the unplugged device again and its failure reports
    // a second removal.
    EXPECT_FALSE(device.WriteBlock(frame, sizeof frame));
    EXPECT_EQ(removals.load(), 2);
}

// The UpdateTool variant closes its own port and drops its data event when it finds the removal.
// Its trace must show the removal before the failed tx line.
TEST_F(RvDeviceTest, UpdateToolClosesOnRemoval) {
    Plug("pid=0x0F,serial=000042");
    TraceCapture trace(TraceForm::UpdateTool);
    CRVDevice device(Deliverable::UpdateTool);
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskUpdateTool, 0));
    EXPECT_TRUE(device.CreateEvents());
    ASSERT_TRUE(m_bus->Unplug("000042"));
    const std::uint8_t frame[] = {0x03, 0x01, 0x02};
    EXPECT_FALSE(device.WriteBlock(frame));
    EXPECT_TRUE(device.IsRemoved());
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.HasDataEvent());
    std::string text = trace.Text();
    EXPECT_NE(text.find(" ...open...\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ...open interface...\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" Create events\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ### device removed !!!\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" ...close interface...\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" error - tx: 03 01 02\n"), std::string::npos) << text;
    EXPECT_LT(text.find("### device removed"), text.find("error - tx:"));
}

// For a generation-1 device, the UpdateTool open uses the generation-1 interface class and makes
// no data event.
TEST_F(RvDeviceTest, UpdateToolFallsBackToGenerationOneWithoutDataEvent) {
    Plug("pid=0x09,serial=000042,gen=1");
    TraceCapture trace(TraceForm::UpdateTool);
    CRVDevice device(Deliverable::UpdateTool);
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskUpdateTool, 0));
    EXPECT_FALSE(device.IsGeneration2());
    EXPECT_FALSE(device.HasDataEvent());
    EXPECT_EQ(device.GetGuid(), os::kGuidInterfaceGen1);

    // Without events the write goes out synchronously, and says so.
    m_responder->AddRule({0x03}, {0xAA, 0xBB});
    const std::uint8_t frame[] = {0x03, 0x01, 0x02, 0xFF}; // the length is the first byte
    EXPECT_TRUE(device.WriteBlock(frame, 4));
    ASSERT_EQ(m_responder->Frames().size(), 1u);
    // The first byte is 3, so only three bytes go out and the trailing 0xFF is dropped.
    EXPECT_EQ(m_responder->Frames()[0], (Bytes{0x03, 0x01, 0x02}));
    // No data event: no wait before the read.
    std::uint8_t buffer[8] = {};
    EXPECT_EQ(device.WaitAndRead(buffer, sizeof buffer), 2u);
    std::string text = trace.Text();
    EXPECT_NE(text.find(" Write not overlapped!\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" tx: 03 01 02\n"), std::string::npos) << text;
    EXPECT_NE(text.find(" rx: aa bb\n"), std::string::npos) << text;
}

TEST_F(RvDeviceTest, SendAndReceive) {
    Plug("pid=0x09,serial=000042");
    CRVDevice device(Deliverable::UpdateTool);
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskUpdateTool, 0));
    ASSERT_TRUE(device.CreateEvents());
    const std::uint8_t request[] = {0x03, 0x10, 0x00};

    // first is sent when the request arrives, and second after the tap's first read. maxLength 0
    // makes expected the read limit. answer lists the buffer up to that limit, and line is the
    // single Rx trace line expected.
    struct Case {
        const char* name;
        Bytes first;  // answer to the request
        Bytes second; // arrives after the first read
        std::uint8_t expected;
        std::uint8_t maxLength;
        bool result;
        int reads;
        Bytes answer;     // start of the answer buffer afterwards
        const char* line; // "Rx:" line written, or null
    };
    // For example, "in two reads" reads 6,1,2 and traces "Rx: 3/6", then reads 3,4,5 and succeeds.
    // "short" stops after its second read with bytes 3 to 5 still zero. "max length" reads seven
    // bytes, so the first extra 9 is kept.
    const Case cases[] = {
        {"whole", {6, 1, 2, 3, 4, 5, 9, 9}, {}, 6, 0, true, 1, {6, 1, 2, 3, 4, 5, 0, 0}, nullptr},
        {"max length",
         {6, 1, 2, 3, 4, 5, 9, 9},
         {},
         6,
         7,
         true,
         1,
         {6, 1, 2, 3, 4, 5, 9, 0},
         nullptr},
        {"in two reads", {6, 1, 2}, {3, 4, 5}, 6, 0, true, 2, {6, 1, 2, 3, 4, 5, 0, 0}, "Rx: 3/6"},
        {"short", {6, 1, 2}, {}, 6, 0, false, 2, {6, 1, 2, 0, 0, 0, 0, 0}, "Rx: 3/6"},
        {"nothing", {}, {3, 4, 5}, 6, 0, false, 1, {0, 0, 0, 0, 0, 0, 0, 0}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture trace(TraceForm::UpdateTool);
        std::shared_ptr<sim::Responder> responder = m_responder;
        responder->ClearFrames();
        responder->SetHandler([&](sim::DeviceLink& link, std::span<const std::uint8_t>) {
            if (!c.first.empty())
                link.SendToHost(c.first);
        });
        // The tap's counter is reset so that c.reads counts only this case.
        m_tap->reads = 0;
        m_tap->afterRead = [&](int number, std::uint32_t) {
            if (number == 1 && !c.second.empty())
                Send("000042", c.second);
        };
        std::uint8_t answer[8];
        // The buffer is filled with 0xEE so that any byte SendAndReceive leaves untouched is
        // visible.
        std::memset(answer, 0xEE, sizeof answer);
        EXPECT_EQ(device.SendAndReceive(request, answer, c.expected, c.maxLength), c.result);
        m_tap->afterRead = nullptr;
        EXPECT_EQ(m_tap->reads.load(), c.reads);
        // The read limit is maxLength, or expected when maxLength is 0. For example, it is 7 in
        // "max length" and 6 elsewhere, and the byte just past it must keep 0xEE.
        const std::size_t cleared = c.maxLength ? c.maxLength : c.expected;
        for (std::size_t i = 0; i < cleared; ++i)
            EXPECT_EQ(answer[i], c.answer[i]) << i;
        EXPECT_EQ(answer[cleared], 0xEE) << "only the read limit is cleared";
        std::string text = trace.Text();
        EXPECT_EQ(Count(text, " Rx: "), c.line ? 1u : 0u) << text;
        if (c.line) {
            EXPECT_NE(text.find(std::string(" ") + c.line + "\n"), std::string::npos) << text;
        }
        // Drain what is left for the next case.
        std::uint8_t rest[64];
        // Leftover bytes, such as the extra 9s of "whole", are drained so the next case starts
        // with nothing queued.
        while (device.ReadBlock(rest, sizeof rest) != 0) {
        }
    }
}

TEST_F(RvDeviceTest, ClearInterface) {
    Plug("pid=0x09,serial=000042");
    TraceCapture trace(TraceForm::Driver);
    CRVDevice device(Deliverable::Driver);
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    device.CreateEvents();

    device.ClearInterface();
    // With nothing waiting, one read is enough to end the clearing.
    EXPECT_EQ(m_tap->reads.load(), 1);
    EXPECT_NE(trace.Text().find(" .. clear interface ready 0x0\n"), std::string::npos);

    // 5000 waiting bytes take two blocks of 4096.
    Send("000042", Bytes(5000, 0x55));
    m_tap->reads = 0;
    device.ClearInterface();
    // The first read takes 4096 bytes and the second takes 904. The third finds nothing and stops
    // the clearing.
    EXPECT_EQ(m_tap->reads.load(), 3);
    EXPECT_NE(trace.Text().find(" .. clear interface ready 0x2\n"), std::string::npos);

    // A device that never stops sending ends the clearing after 1024 reads.
    m_tap->reads = 0;
    // Every read queues another byte, so no read ever comes back empty. Only the 1024-read cap
    // ends the clearing.
    m_tap->afterRead = [&](int, std::uint32_t) { Send("000042", {1}); };
    Send("000042", {1});
    device.ClearInterface();
    m_tap->afterRead = nullptr;
    EXPECT_EQ(m_tap->reads.load(), 1024);
    EXPECT_NE(trace.Text().find(" .. clear interface TIMEOUT !!\n"), std::string::npos);
}

TEST_F(RvDeviceTest, PassThruOpenSignallingAndClose) {
    Plug("pid=0x09,serial=000777");
    Plug("pid=0x0C,serial=123456");
    CRVDevice device(Deliverable::PassThru);
    // The open picks the device by pid and serial from the two that are plugged.
    ASSERT_TRUE(device.Open(0x0C, "123456"));
    EXPECT_TRUE(device.HasDataEvent());
    EXPECT_FALSE(device.Port()->IsOverlapped());
    EXPECT_NE(device.DeviceName().find("123456"), std::string::npos);

    EXPECT_TRUE(device.SetEventSignalling(false));
    Send("123456", {7});
    // Byte 7 stays queued while signalling is off. After the event fires for byte 8, the read
    // returns both bytes.
    EXPECT_FALSE(device.WaitDataEvent(50)) << "signalling is off";
    EXPECT_TRUE(device.SetEventSignalling(true));
    Send("123456", {8});
    EXPECT_TRUE(device.WaitDataEvent(5000));
    std::uint8_t buffer[8];
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 2u);

    // The device object does not notice a removal: transfers just fail.
    ASSERT_TRUE(m_bus->Unplug("123456"));
    const std::uint8_t frame[] = {1, 2};
    EXPECT_FALSE(device.WriteBlock(frame, sizeof frame));
    EXPECT_EQ(device.ReadBlock(buffer, sizeof buffer), 0u);
    EXPECT_FALSE(device.IsRemoved());
    device.Close();
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(device.HasDataEvent());

    // The device is gone, so a fresh PassThru open finds nothing.
    CRVDevice missing(Deliverable::PassThru);
    EXPECT_FALSE(missing.Open(0x0C, "123456"));
}

TEST_F(RvDeviceTest, PassThruOpenFailsWithoutRegistration) {
    Plug("pid=0x09,serial=000321,gen=1");
    CRVDevice device(Deliverable::PassThru);
    EXPECT_FALSE(device.Open(0x09, "321")) << "generation 2 only";
}

// The driver's handle notification closes the port while the receive thread reads.
TEST_F(RvDeviceTest, UnplugDuringReadsWithHandleNotification) {
    Plug("pid=0x09,serial=000042");
    CRVDevice device(Deliverable::Driver);
    std::atomic<int> removals{0};
    device.SetRemovedHandler([&] { ++removals; });
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    device.CreateEvents();

    CTrayNotify notify(Deliverable::Driver);
    // The notifier must be created and shown before it can take a device callback.
    ASSERT_EQ(notify.Create(), 1u);
    ASSERT_EQ(notify.Show(1), 1u);
    std::atomic<int> notifications{0};
    // Registers on the port's notify handle. The callback counts each notification and passes it
    // to the device's handler together with the notifier.
    notify.SetDeviceCallback(device.Port()->NotifyHandle(),
                             [&](std::uint32_t code, const void* record) {
                                 ++notifications;
                                 return device.OnHandleNotification(code, record, &notify);
                             });

    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> received{0};
    // Each wait is limited to 100 ms, so the loop rechecks stop and IsUsable regularly.
    std::thread reader([&] {
        std::uint8_t buffer[4096];
        while (!stop && device.IsUsable()) {
            device.WaitDataEvent(100);
            received += device.ReadBlock(buffer, sizeof buffer);
        }
    });
    Send("000042", {1, 2, 3, 4});
    // Polls for up to 5 s until the four bytes arrive.
    for (int i = 0; i < 500 && received.load() < 4; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(received.load(), 4u);
    // Give the notifier time to register before the device goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));

    ASSERT_TRUE(m_bus->Unplug("000042"));
    // Pushes the pending change notifications through before the wait below.
    ASSERT_TRUE(m_bus->FlushNotifications());
    // Waits up to 5 s for both the port and the notifier window to go. The reader stops only after
    // this, so it may meet the removal through a failing read as well.
    for (int i = 0; i < 500 && (device.IsOpen() || notify.HasWindow()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop = true;
    reader.join();

    EXPECT_FALSE(device.IsOpen()) << "the handle notification closed the port";
    EXPECT_FALSE(notify.HasWindow()) << "and destroyed the notifier";
    EXPECT_FALSE(notify.IsIconAdded());
    EXPECT_GE(notifications.load(), 1);
    // Whichever noticed it first, the reader's failed read or the notification, the
    // removal is reported exactly once.
    EXPECT_TRUE(device.IsRemoved());
    EXPECT_EQ(removals.load(), 1);
}

// Calls the handler directly with records that are not the removal of this port's handle. Each one
// returns 1 and leaves the port and the notifier in place. Only the matching removal closes them
// and reports once.
TEST_F(RvDeviceTest, HandleNotificationIgnoresOtherChanges) {
    Plug("pid=0x09,serial=000042");
    CRVDevice device(Deliverable::Driver);
    int removals = 0;
    device.SetRemovedHandler([&] { ++removals; });
    ASSERT_TRUE(device.Open(CUsbDevice::kTypeMaskDriver, 0));
    CTrayNotify notify(Deliverable::Driver);
    ASSERT_EQ(notify.Create(), 1u);
    const os::NativeHandle mine = device.Port()->NotifyHandle();

    os::DevBroadcastHandle handleRecord{};
    handleRecord.dbch_size = sizeof handleRecord;
    handleRecord.dbch_devicetype = os::kDbtDevTypHandle;
    handleRecord.dbch_handle = mine;
    // This is a header of interface type with size 32, so only its device type separates it from a
    // handle record.
    os::DevBroadcastHdr interfaceRecord{32, os::kDbtDevTypDeviceInterface, 0};
    os::DevBroadcastHandle otherHandle = handleRecord;
    // This handle differs from the port's own, so its removal must be ignored.
    otherHandle.dbch_handle = mine + 1;

    EXPECT_EQ(device.OnHandleNotification(os::kDbtDeviceArrival, &handleRecord, &notify), 1u);
    EXPECT_EQ(device.OnHandleNotification(os::kDbtDevNodesChanged, nullptr, &notify), 1u);
    EXPECT_EQ(device.OnHandleNotification(os::kDbtDeviceRemoveComplete, &interfaceRecord, &notify),
              1u);
    EXPECT_EQ(device.OnHandleNotification(os::kDbtDeviceRemoveComplete, &otherHandle, &notify), 1u);
    EXPECT_TRUE(device.IsOpen());
    EXPECT_TRUE(notify.HasWindow());

    EXPECT_FALSE(device.IsRemoved());

    EXPECT_EQ(device.OnHandleNotification(os::kDbtDeviceRemoveComplete, &handleRecord, &notify),
              1u);
    EXPECT_FALSE(device.IsOpen());
    EXPECT_FALSE(notify.HasWindow());
    EXPECT_TRUE(device.IsRemoved());
    EXPECT_EQ(removals, 1);
    // Once closed, a repeated notification does nothing.
    EXPECT_EQ(device.OnHandleNotification(os::kDbtDeviceRemoveComplete, &handleRecord, &notify),
              1u);
    EXPECT_EQ(removals, 1);
}

} // namespace
