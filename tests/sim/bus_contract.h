// The contract of os::DeviceBus (platform/include/os/device_bus.h) as one typed suite that
// every backend runs: BusContract on backends that can plug virtual devices (the in-process
// bus, the simulator client over a Unix socket and over TCP), BusWithoutDevices also on the
// Windows kernel driver without a device. A backend type gives:
//   void Start(std::shared_ptr<sim::Hub> hub);  // the devices of BusContract come from `hub`
//   std::shared_ptr<os::DeviceBus> Bus();
//   void Stop();
// The per-OS file bus_contract_<os>.cpp names the backends and instantiates the suites.
#pragma once

#include "bus_test_support.h"
#include "os/device_bus.h"
#include "sim/firmware.h"
#include "sim/hub.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <future>
#include <span>
#include <thread>

namespace bustest {

using namespace os;

// Each int is cut to its low eight bits, so byte lists can be written as plain numbers;
// Bytes({0x1AA}) gives {0xAA}.
inline std::vector<std::uint8_t> Bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> v;
    for (int x : values)
        v.push_back(static_cast<std::uint8_t>(x));
    return v;
}

// A hub with the bus under test on top of it.
template <typename Backend> class BusContract : public ::testing::Test {
protected:
    // The hub is made first and the backend is started on it, so devices plugged into m_hub appear
    // on whatever bus the backend offers. A null bus ends the test before any case runs.
    void SetUp() override {
        m_hub = std::make_shared<sim::Hub>();
        m_backend.Start(m_hub);
        m_bus = m_backend.Bus();
        ASSERT_NE(m_bus, nullptr);
    }
    // The fixture's reference to the bus is dropped before Stop, so no bus of the fixture is still
    // held when the backend stops.
    void TearDown() override {
        m_bus.reset();
        m_backend.Stop();
    }

    // Plugs a new Responder under the parsed spec. Both failures are only EXPECTs, so the test
    // goes on with the returned responder even if the parse or the plug failed.
    std::shared_ptr<sim::Responder> Plug(const std::string& text) {
        sim::DeviceSpec spec;
        std::string error;
        EXPECT_TRUE(sim::ParseDeviceSpec(text, spec, error)) << error;
        auto responder = std::make_shared<sim::Responder>();
        EXPECT_TRUE(m_hub->Plug(spec, responder, &error)) << error;
        return responder;
    }

    // Picks the first listed interface of the class whose path has the serial between two '#', as
    // in ...#000512#{...}. With none it returns an empty path, which Open then refuses.
    std::string PathOf(const std::string& serial, const Guid& guid = kGuidInterfaceGen2) {
        for (const auto& d : m_bus->ListInterfaces(guid))
            if (d.path.find("#" + serial + "#") != std::string::npos)
                return d.path;
        return {};
    }

    // Opens by serial with write-through by default. The error starts at 99, so a backend that
    // never writes it fails the check.
    std::unique_ptr<DevicePort> OpenSerial(const std::string& serial,
                                           std::uint32_t flags = kFileFlagWriteThrough,
                                           const Guid& guid = kGuidInterfaceGen2) {
        std::uint32_t error = 99;
        auto port = m_bus->Open(PathOf(serial, guid), flags, &error);
        EXPECT_EQ(error, kErrorSuccess);
        return port;
    }

    // Members are destroyed in reverse order, so m_bus and m_hub are released before the backend
    // itself is destroyed.
    Backend m_backend;
    std::shared_ptr<sim::Hub> m_hub;
    std::shared_ptr<DeviceBus> m_bus;
};

TYPED_TEST_SUITE_P(BusContract);

TYPED_TEST_P(BusContract, EnumeratesEachClassInPlugOrderWithTheParsedLayout) {
    this->Plug("pid=0x09,serial=000512");
    this->Plug("pid=0x0C,serial=000077");
    // The product id is taken in lower case as well: 0x0a reads back as 0x0A.
    this->Plug("pid=0x0a,serial=4711,gen=1");

    auto gen2 = this->m_bus->ListInterfaces(kGuidInterfaceGen2);
    ASSERT_EQ(gen2.size(), 2u);
    EXPECT_EQ(gen2[0].path,
              "\\\\?\\usb#vid_f0e5&pid_0009#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}");
    EXPECT_EQ(gen2[0].instanceId, "USB\\VID_F0E5&PID_0009\\000512");
    EXPECT_EQ(bustest::ProductIdAt(gen2[1].path, 21), 0x0Cu);
    EXPECT_EQ(bustest::DigitRunAt(gen2[1].path, 26), "000077");
    EXPECT_EQ(bustest::ProductIdAt(gen2[1].instanceId, 17), 0x0Cu);
    EXPECT_EQ(bustest::DigitRunAt(gen2[1].instanceId, 22), "000077");

    auto gen1 = this->m_bus->ListInterfaces(kGuidInterfaceGen1);
    ASSERT_EQ(gen1.size(), 1u);
    EXPECT_EQ(bustest::ProductIdAt(gen1[0].path, 21), 0x0Au);
    EXPECT_NE(gen1[0].path.find(GuidToString(kGuidInterfaceGen1)), std::string::npos);

    // After the unplug only the other device is listed, in the same layout.
    ASSERT_TRUE(this->m_hub->Unplug("000512"));
    gen2 = this->m_bus->ListInterfaces(kGuidInterfaceGen2);
    ASSERT_EQ(gen2.size(), 1u);
    EXPECT_EQ(bustest::DigitRunAt(gen2[0].path, 26), "000077");
}

// While the first port is open, a second open of the same device fails with a sharing violation,
// whatever its flags.
TYPED_TEST_P(BusContract, OpenIsExclusiveUntilTheFirstPortCloses) {
    this->Plug("pid=0x09,serial=000512");
    std::string path = this->PathOf("000512");
    std::uint32_t error = 0;

    // The overlapped flag given to the open is what IsOverlapped reports later; the second port,
    // opened with 0, reports false.
    auto first = this->m_bus->Open(path, kFileFlagOverlapped, &error);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(error, kErrorSuccess);
    EXPECT_TRUE(first->IsOverlapped());

    // Paths compare without regard to case, as on Windows.
    std::string upper = path;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(this->m_bus->Open(upper, 0, &error), nullptr);
    EXPECT_EQ(error, kErrorSharingViolation);

    // An unknown serial is reported as file not found, not as a sharing violation.
    EXPECT_EQ(this->m_bus->Open("\\\\?\\usb#vid_f0e5&pid_0009#999999#{x}", 0, &error), nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);

    EXPECT_EQ(first->Close(), kErrorSuccess);
    // After the close, the upper-case path opens, which shows the device was released.
    auto second = this->m_bus->Open(upper, 0, &error);
    ASSERT_NE(second, nullptr);
    EXPECT_FALSE(second->IsOverlapped());
}

// The rule answers the written frame 03 01 7F with ten bytes, which are then read in two pieces.
TYPED_TEST_P(BusContract, FramesReachTheDeviceAndAnswersAreReadInPieces) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->AddRule(Bytes({0x03, 0x01}), Bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    auto port = this->OpenSerial("000512");

    std::uint8_t buffer[16];
    std::uint32_t n = 99;
    // n starts at 99 so the read must set it, here to 0: a read with nothing waiting returns at
    // once.
    EXPECT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    EXPECT_EQ(n, 0u) << "an idle device has nothing to read";

    auto frame = Bytes({0x03, 0x01, 0x7F});
    // Write reports all three bytes taken, and the responder saw the frame exactly as written.
    EXPECT_EQ(port->Write(frame.data(), 3, &n), kErrorSuccess);
    EXPECT_EQ(n, 3u);
    ASSERT_EQ(responder->Frames().size(), 1u);
    EXPECT_EQ(responder->Frames()[0], frame);

    // Asking for 4 of the 10 bytes leaves the other 6, in order, for the next read.
    EXPECT_EQ(port->Read(buffer, 4, &n), kErrorSuccess);
    ASSERT_EQ(n, 4u);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    EXPECT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    ASSERT_EQ(n, 6u);
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(buffer[5], 10);

    // Bytes the device sends on its own are read the same way.
    ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0xAA})));
    EXPECT_EQ(ReadAll(*port, 1), Bytes({0xAA}));
}

// The auto-reset event serves as the host's data event; each step writes 01 and watches whether
// the answer 55 sets it.
TYPED_TEST_P(BusContract, DataEventFollowsRegistrationAndTheSignallingSwitch) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->AddRule(Bytes({0x01}), Bytes({0x55}));
    auto port = this->OpenSerial("000512");
    Event data(Event::Mode::AutoReset);
    std::uint32_t n = 0;
    auto frame = Bytes({0x01});
    std::uint8_t buffer[8];

    // Not registered: never signalled.
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_FALSE(data.Wait(200));
    // Each answer is read away before the next step. Data already waiting at registration sets the
    // event at once, so an unread answer would let the next wait pass without the new answer.
    ReadAll(*port, 1);

    NativeHandle h = data.Handle();
    std::uint32_t h32 = static_cast<std::uint32_t>(h);
    // The handle goes as a 32-bit value in a four-byte input buffer.
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, &h32, 4, nullptr, 0, &n), kErrorSuccess);
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(data.Wait(5000));
    ReadAll(*port, 1);

    // Switched off: the answer waits unannounced; switching on announces it.
    std::uint32_t off = 0, on = 7;
    // With signalling off (0), the answer's signal is held back; switching it on (7) then sets the
    // event for what is already waiting.
    ASSERT_EQ(port->IoControl(kIoctlEventSignalling, &off, 4, nullptr, 0, &n), kErrorSuccess);
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_FALSE(data.Wait(200));
    ASSERT_EQ(port->IoControl(kIoctlEventSignalling, &on, 4, nullptr, 0, &n), kErrorSuccess);
    EXPECT_TRUE(data.Wait(5000));
    // The held-back answer is still there to read, one byte.
    ASSERT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    EXPECT_EQ(n, 1u);

    // "No buffer, length 4" unregisters.
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, nullptr, 4, nullptr, 0, &n), kErrorSuccess);
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    // After unregistering, this write's answer arrives but sets nothing; it is left unread.
    EXPECT_FALSE(data.Wait(200));

    // A pointer-sized handle registers as well.
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, &h, sizeof h, nullptr, 0, &n),
              kErrorSuccess);
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(data.Wait(5000));
}

// One control code sent to the port named by `spec`, a serial. withIn adds a four-byte input
// holding 1, and outLength 0 means no output buffer. `expected` is the return code and `returned`
// the byte count the call must report.
struct CodeCase {
    const char* spec;
    std::uint32_t code;
    bool withIn;
    std::uint32_t outLength;
    std::uint32_t expected;
    std::uint32_t returned;
};

// Each generation answers only its own codes and refuses the other's with invalid function. The
// generation-2 serial needs four output bytes; with two the call gives insufficient buffer and a
// count of 0. An unknown code, and event signalling on generation 1, are refused as well.
TYPED_TEST_P(BusContract, ControlCodesAnswerPerGeneration) {
    this->Plug("pid=0x09,serial=000512");
    this->Plug("pid=0x0C,serial=123456,gen=1");
    const CodeCase cases[] = {
        {"000512", kIoctlPresent, false, 0, kErrorSuccess, 0},
        {"000512", kIoctlPresentGen1, false, 0, kErrorInvalidFunction, 0},
        {"000512", kIoctlGetSerial, false, 4, kErrorSuccess, 4},
        {"000512", kIoctlGetSerial, false, 2, kErrorInsufficientBuffer, 0},
        {"000512", kIoctlGetSerialGen1, true, 0, kErrorInvalidFunction, 0},
        {"000512", kIoctlGetTxState, false, 4, kErrorSuccess, 4},
        {"000512", 0x00222418, false, 0, kErrorInvalidFunction, 0},
        {"123456", kIoctlPresent, false, 0, kErrorInvalidFunction, 0},
        {"123456", kIoctlPresentGen1, false, 0, kErrorSuccess, 0},
        {"123456", kIoctlGetSerial, false, 4, kErrorInvalidFunction, 0},
        {"123456", kIoctlGetSerialGen1, true, 0, kErrorSuccess, 0},
        {"123456", kIoctlEventSignalling, true, 0, kErrorInvalidFunction, 0},
    };
    auto gen2 = this->OpenSerial("000512");
    auto gen1 = this->OpenSerial("123456", kFileFlagWriteThrough, kGuidInterfaceGen1);
    ASSERT_TRUE(gen2 && gen1);
    for (const auto& c : cases) {
        // The serial in the case picks the generation-2 or the generation-1 port.
        DevicePort& port = std::string(c.spec) == "000512" ? *gen2 : *gen1;
        // returned starts at 99, so every case shows that the count is written, 0 on each refusal.
        std::uint32_t in = 1, out = 0, returned = 99;
        std::uint32_t rc = port.IoControl(c.code, c.withIn ? &in : nullptr, c.withIn ? 4 : 0,
                                          c.outLength ? &out : nullptr, c.outLength, &returned);
        EXPECT_EQ(rc, c.expected) << c.spec << " code 0x" << std::hex << c.code;
        EXPECT_EQ(returned, c.returned) << c.spec << " code 0x" << std::hex << c.code;
        // Serial 000512 comes back as the number 512.
        if (c.code == kIoctlGetSerial && rc == kErrorSuccess && c.outLength == 4) {
            EXPECT_EQ(out, 512u);
        }
        // Generation 1 writes its serial into the input buffer, replacing the 1 put there, and
        // reports 0 returned bytes.
        if (c.code == kIoctlGetSerialGen1 && rc == kErrorSuccess) {
            EXPECT_EQ(in, 123456u) << "generation 1 answers in the input buffer";
        }
    }
}

// The handler sets the transmit state to the first byte of each frame, so writing 1 or 0 drives
// the state that the event announces.
TYPED_TEST_P(BusContract, TransmitStateEventAnnouncesChanges) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->SetHandler([](sim::DeviceLink& link, std::span<const std::uint8_t> frame) {
        link.SetTxState(frame[0]);
    });
    auto port = this->OpenSerial("000512");
    Event tx(Event::Mode::AutoReset);
    std::uint32_t h = static_cast<std::uint32_t>(tx.Handle()), n = 0, state = 99;
    ASSERT_EQ(port->IoControl(kIoctlRegisterTxStateEvent, &h, 4, nullptr, 0, &n), kErrorSuccess);

    auto hold = Bytes({1});
    ASSERT_EQ(port->Write(hold.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(tx.Wait(5000));
    // The state comes back through the output buffer; it starts at 99, so the call must set it.
    ASSERT_EQ(port->IoControl(kIoctlGetTxState, nullptr, 0, &state, 4, &n), kErrorSuccess);
    EXPECT_EQ(state, 1u);

    // Writing 1 again leaves the state unchanged, and the event stays unset.
    ASSERT_EQ(port->Write(hold.data(), 1, &n), kErrorSuccess);
    EXPECT_FALSE(tx.Wait(200)) << "no change, no signal";

    auto go = Bytes({0});
    ASSERT_EQ(port->Write(go.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(tx.Wait(5000));
    ASSERT_EQ(port->IoControl(kIoctlGetTxState, nullptr, 0, &state, 4, &n), kErrorSuccess);
    EXPECT_EQ(state, 0u);
}

TYPED_TEST_P(BusContract, Generation1RefusesTheRegistrationAndOffersItsNamedEvent) {
    auto responder = this->Plug("pid=0x09,serial=000042,gen=1");
    responder->AddRule(Bytes({0x01}), Bytes({0x99}));
    std::string path = this->PathOf("000042", kGuidInterfaceGen1);
    auto port = this->OpenSerial("000042", kFileFlagWriteThrough, kGuidInterfaceGen1);
    Event data(Event::Mode::AutoReset);
    std::uint32_t h = static_cast<std::uint32_t>(data.Handle()), n = 0;
    EXPECT_EQ(port->IoControl(kIoctlRegisterDataEventGen1, &h, 4, nullptr, 0, &n),
              kErrorInvalidFunction);

    // A name for a serial that is not plugged in opens nothing.
    EXPECT_EQ(this->m_bus->OpenNamedEvent("usb#vid_f0e5&pid_0009#000077#{nothing}"), nullptr);
    auto named = this->m_bus->OpenNamedEvent(path.substr(4));
    ASSERT_NE(named, nullptr);
    EXPECT_NE(named->Handle(), kNoHandle);
    // The named event stays unset until the device answers. The answer sets it and leaves the
    // event of the refused registration unset.
    EXPECT_FALSE(named->Wait(100));
    auto frame = Bytes({0x01});
    ASSERT_EQ(port->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(named->Wait(5000));
    EXPECT_FALSE(data.Wait(100));

    // A generation-1 driver that takes the registration signals the registered event.
    auto other = this->Plug("pid=0x09,serial=000043,gen=1,register=1");
    other->AddRule(Bytes({0x01}), Bytes({0x98}));
    auto port2 = this->OpenSerial("000043", kFileFlagWriteThrough, kGuidInterfaceGen1);
    ASSERT_EQ(port2->IoControl(kIoctlRegisterDataEventGen1, &h, 4, nullptr, 0, &n), kErrorSuccess);
    ASSERT_EQ(port2->Write(frame.data(), 1, &n), kErrorSuccess);
    EXPECT_TRUE(data.Wait(5000));
}

// Unplugging one of two open devices makes the open port unusable and sends notices to each
// subscriber according to what it watches: the port's handle, its interface class, another class,
// or another port's handle.
TYPED_TEST_P(BusContract, UnplugFailsTheOpenPortAndNotifiesHandleThenInterfaceThenTree) {
    this->Plug("pid=0x09,serial=000512");
    this->Plug("pid=0x0C,serial=000077");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    auto idle = this->OpenSerial("000077");

    Recorder onHandle, onClass, onOtherClass, onOtherHandle;
    // One recorder in both roles shows the order across the two registrations.
    Recorder both;
    auto s1 = this->m_bus->SubscribeHandle(port->NotifyHandle(), onHandle.Callback());
    auto s2 = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, onClass.Callback());
    auto s3 = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen1, onOtherClass.Callback());
    auto s4 = this->m_bus->SubscribeHandle(idle->NotifyHandle(), onOtherHandle.Callback());
    // s5 and s6 feed the same recorder, so its list shows the order of the handle notice and the
    // class notice.
    auto s5 = this->m_bus->SubscribeHandle(port->NotifyHandle(), both.Callback());
    auto s6 = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, both.Callback());
    ASSERT_TRUE(s1 && s2 && s3 && s4 && s5 && s6);

    ASSERT_TRUE(this->m_hub->Unplug("000512"));

    // The handle subscriber gets a removal typed as a handle record naming the port's notify
    // handle, then a tree change with no record.
    auto handleNotices = onHandle.WaitFor(2);
    ASSERT_EQ(handleNotices.size(), 2u);
    EXPECT_EQ(handleNotices[0].code, kDbtDeviceRemoveComplete);
    EXPECT_EQ(handleNotices[0].type, kDbtDevTypHandle);
    EXPECT_EQ(handleNotices[0].size, sizeof(DevBroadcastHandle));
    EXPECT_EQ(handleNotices[0].handle, port->NotifyHandle());
    EXPECT_EQ(handleNotices[1].code, kDbtDevNodesChanged);
    EXPECT_FALSE(handleNotices[1].hasRecord);

    auto classNotices = onClass.WaitFor(2);
    ASSERT_EQ(classNotices.size(), 2u);
    EXPECT_EQ(classNotices[0].code, kDbtDeviceRemoveComplete);
    EXPECT_EQ(classNotices[0].type, kDbtDevTypDeviceInterface);
    EXPECT_TRUE(classNotices[0].guid == kGuidInterfaceGen2);
    EXPECT_EQ(classNotices[0].size, 28 + classNotices[0].name.size() + 1);
    // What the removal handling reads: the serial run after 26 characters.
    EXPECT_EQ(bustest::DigitRunAt(classNotices[0].name, 26), "000512");
    EXPECT_EQ(bustest::ProductIdAt(classNotices[0].name, 21), 0x09u);
    EXPECT_EQ(classNotices[1].code, kDbtDevNodesChanged);

    // Up to four notices are awaited, but only the first three are checked: handle removal, then
    // interface removal, then the tree change.
    auto order = both.WaitFor(4);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[0].type, kDbtDevTypHandle);
    EXPECT_EQ(order[1].type, kDbtDevTypDeviceInterface);
    EXPECT_EQ(order[2].code, kDbtDevNodesChanged);

    // Other classes and other handles only hear that the tree changed.
    auto other = onOtherClass.WaitFor(1);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0].code, kDbtDevNodesChanged);
    auto otherHandle = onOtherHandle.WaitFor(1);
    ASSERT_EQ(otherHandle.size(), 1u);
    EXPECT_EQ(otherHandle[0].code, kDbtDevNodesChanged);

    std::uint8_t buffer[8];
    std::uint32_t n = 99;
    Event completion(Event::Mode::ManualReset);
    // Every transfer and control code on the dead port fails with access denied and reports no
    // bytes; Close still succeeds.
    EXPECT_EQ(port->Write(buffer, 1, &n), kErrorAccessDenied);
    EXPECT_EQ(n, 0u);
    // The overlapped read's count is not checked; n is set back to 99 so the next call must write
    // it.
    EXPECT_EQ(port->ReadOverlapped(buffer, sizeof buffer, completion, 100, &n), kErrorAccessDenied);
    n = 99;
    EXPECT_EQ(port->WriteWithin(buffer, 1, 100, &n), kErrorAccessDenied);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port->ReadWithin(buffer, sizeof buffer, 100, &n), kErrorAccessDenied);
    EXPECT_EQ(port->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorAccessDenied);
    // The other device is untouched.
    EXPECT_EQ(idle->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
    EXPECT_EQ(port->Close(), kErrorSuccess);
}

// After an unplug and replug of the same serial, the class subscriber sees removal, tree change,
// arrival and tree change, in that order.
TYPED_TEST_P(BusContract, ReplugAnnouncesArrivalAndTheOldPortStaysDead) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    auto old = this->OpenSerial("000512");
    Recorder onClass;
    auto sub = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, onClass.Callback());
    ASSERT_TRUE(this->m_hub->Unplug("000512"));
    // A second unplug of the same serial finds nothing and returns false.
    EXPECT_FALSE(this->m_hub->Unplug("000512"));
    EXPECT_TRUE(this->m_bus->ListInterfaces(kGuidInterfaceGen2).empty());

    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("pid=0x09,serial=000512", spec, error));
    // A null firmware on replug keeps the responder plugged first under this serial, as FirmwareOf
    // shows.
    ASSERT_TRUE(this->m_hub->Plug(spec, nullptr, &error)) << error;
    // A plug for a serial that is already present is refused.
    EXPECT_FALSE(this->m_hub->Plug(spec, nullptr, &error)) << "the same serial twice";
    EXPECT_EQ(this->m_hub->FirmwareOf("000512"), responder) << "replug keeps the firmware";

    auto notices = onClass.WaitFor(4);
    ASSERT_EQ(notices.size(), 4u);
    EXPECT_EQ(notices[2].code, kDbtDeviceArrival);
    // The arrival record carries the path, with the serial at index 26.
    EXPECT_EQ(bustest::DigitRunAt(notices[2].name, 26), "000512");
    EXPECT_EQ(notices[3].code, kDbtDevNodesChanged);

    auto fresh = this->OpenSerial("000512");
    ASSERT_NE(fresh, nullptr);
    std::uint32_t n = 0;
    EXPECT_EQ(fresh->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
    // After the replug the old port stays dead while the new one answers.
    EXPECT_EQ(old->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorAccessDenied);
    // Closing the dead port must not release the new one.
    old->Close();
    std::uint32_t error2 = 0;
    // Open fails with a sharing violation because the fresh port is still open: closing the old
    // port released nothing of it.
    EXPECT_EQ(this->m_bus->Open(this->PathOf("000512"), 0, &error2), nullptr);
    EXPECT_EQ(error2, kErrorSharingViolation);
}

// Overlapped calls here return with the count already set and their manual-reset event already
// set, so Wait(0) checks the event without waiting.
TYPED_TEST_P(BusContract, OverlappedCallsCompleteWithTheirEventSet) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->AddRule(Bytes({0x02}), Bytes({0x10, 0x20}));
    auto port = this->OpenSerial("000512", kFileFlagOverlapped | kFileFlagWriteThrough);
    Event writeDone(Event::Mode::ManualReset), readDone(Event::Mode::ManualReset);
    std::uint32_t n = 0;
    auto frame = Bytes({0x02});
    ASSERT_EQ(port->WriteOverlapped(frame.data(), 1, writeDone, 100, &n), kErrorSuccess);
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(writeDone.Wait(0));

    std::uint8_t buffer[8];
    std::vector<std::uint8_t> got;
    // The answer may come later or in pieces, so reads repeat until both bytes are collected. The
    // event is reset before each read, so each check concerns that read alone.
    ASSERT_TRUE(Eventually([&] {
        readDone.Reset();
        EXPECT_EQ(port->ReadOverlapped(buffer, sizeof buffer, readDone, 100, &n), kErrorSuccess);
        EXPECT_TRUE(readDone.Wait(0));
        got.insert(got.end(), buffer, buffer + n);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, Bytes({0x10, 0x20}));

    Event ioDone(Event::Mode::ManualReset);
    Event data(Event::Mode::AutoReset);
    std::uint32_t h = static_cast<std::uint32_t>(data.Handle());
    // The overlapped control call sets ioDone as well.
    EXPECT_EQ(
        port->IoControlOverlapped(kIoctlRegisterDataEvent, &h, 4, nullptr, 0, &n, ioDone, 2000),
        kErrorSuccess);
    EXPECT_TRUE(ioDone.Wait(0));
}

// Runs once on a port opened without the overlapped flag and once with it; each round writes one
// frame, so the responder sees two in all.
TYPED_TEST_P(BusContract, TransfersWithinAWaitMoveFramesWithoutAnEventOfTheCallers) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->AddRule(Bytes({0x02}), Bytes({0x10, 0x20}));
    for (std::uint32_t flags : {0u, kFileFlagOverlapped}) {
        SCOPED_TRACE(flags ? "overlapped" : "synchronous");
        auto port = this->OpenSerial("000512", flags);
        ASSERT_TRUE(port);
        std::uint32_t n = 99;
        auto frame = Bytes({0x02});
        // WriteWithin and ReadWithin take a wait in milliseconds, here 100, instead of an event.
        ASSERT_EQ(port->WriteWithin(frame.data(), 1, 100, &n), kErrorSuccess);
        EXPECT_EQ(n, 1u);
        std::uint8_t buffer[8];
        std::vector<std::uint8_t> got;
        ASSERT_TRUE(Eventually([&] {
            n = 99;
            EXPECT_EQ(port->ReadWithin(buffer, sizeof buffer, 100, &n), kErrorSuccess);
            EXPECT_LE(n, sizeof buffer);
            // The min keeps a count above the buffer size from copying past the buffer; EXPECT_LE
            // reports such a count.
            got.insert(got.end(), buffer, buffer + std::min<std::uint32_t>(n, sizeof buffer));
            return got.size() >= 2;
        }));
        EXPECT_EQ(got, Bytes({0x10, 0x20}));
        ASSERT_EQ(port->Close(), kErrorSuccess);
    }
    // One frame from each of the two ports.
    EXPECT_EQ(responder->Frames().size(), 2u);
}

// After Close, every call fails with invalid handle and sets its count to 0.
TYPED_TEST_P(BusContract, AClosedPortRefusesEverything) {
    this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512");
    ASSERT_EQ(port->Close(), kErrorSuccess);
    EXPECT_EQ(port->Close(), kErrorSuccess) << "closing twice is harmless";
    EXPECT_FALSE(port->IsOpen());
    std::uint8_t b[4] = {1, 2, 3, 4};
    std::uint32_t n = 99;
    EXPECT_EQ(port->Write(b, 4, &n), kErrorInvalidHandle);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port->Read(b, 4, &n), kErrorInvalidHandle);
    n = 99;
    EXPECT_EQ(port->WriteWithin(b, 4, 100, &n), kErrorInvalidHandle);
    EXPECT_EQ(n, 0u);
    n = 99;
    EXPECT_EQ(port->ReadWithin(b, 4, 100, &n), kErrorInvalidHandle);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(port->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorInvalidHandle);
}

// A callback may end its own subscription. The reset from inside must neither block nor let a
// later notice through, so the unplug's second notice reaches only `after`.
TYPED_TEST_P(BusContract, ASubscriptionMayEndItselfAndEndsForGood) {
    this->Plug("pid=0x09,serial=000512");
    std::atomic<int> calls{0};
    std::unique_ptr<DeviceChangeSubscription> self;
    self =
        this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, [&](std::uint32_t, const void*) {
            ++calls;
            self.reset(); // from inside the callback: must not wait for itself
        });
    Recorder after;
    auto other = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, after.Callback());
    ASSERT_TRUE(this->m_hub->Unplug("000512"));
    // `after` gets removal and tree change, two notices, by which point self's single call has
    // happened.
    ASSERT_EQ(after.WaitFor(2).size(), 2u);
    EXPECT_EQ(calls.load(), 1) << "no call after it ended itself";

    // Ended from outside: nothing more arrives.
    other.reset();
    // The replug with only a serial and a null firmware puts the device back for a second unplug.
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=000512", spec, error));
    ASSERT_TRUE(this->m_hub->Plug(spec, nullptr, &error));
    Recorder witness;
    // The witness subscribes after the replug and shows when the second unplug's notices have been
    // delivered; `after`, ended before that, must still hold two.
    auto w = this->m_bus->SubscribeInterfaceClass(kGuidInterfaceGen2, witness.Callback());
    ASSERT_TRUE(this->m_hub->Unplug("000512"));
    // The witness may see the arrival too (the daemon's notices travel); the removal is last.
    ASSERT_TRUE(Eventually([&] {
        auto seen = witness.Snapshot();
        return !seen.empty() && seen.back().code == kDbtDevNodesChanged && seen.size() >= 2 &&
               seen[seen.size() - 2].code == kDbtDeviceRemoveComplete;
    }));
    EXPECT_EQ(after.Snapshot().size(), 2u);
}

// Far below the waits that a transfer which ignores a cancel would make (60 s, or the
// simulator client's 5 s for an unanswered request), generous for sanitizers and Wine.
constexpr auto kPromptly = std::chrono::seconds(3);

// Waits for a transfer that must end; when it does not, the stall ends so the test can.
template <typename T>
bool EndsPromptly(std::future<T>& transfer, sim::Hub& hub, const std::string& serial) {
    // Waits up to kPromptly. On a timeout it lifts the device's stall so the held transfer can
    // end, then waits for it: a std::async future would block in its destructor anyway, so the
    // test fails instead of hanging.
    if (transfer.wait_for(kPromptly) == std::future_status::ready)
        return true;
    hub.Stall(serial, false);
    transfer.wait();
    return false;
}

// Each round holds the device, starts a read with a 200 ms wait on another thread, and expects it
// to end aborted once that wait is over.
TYPED_TEST_P(BusContract, AHeldReadEndsWhenItsWaitExpiresAndLosesNoData) {
    this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    for (bool within : {false, true}) {
        SCOPED_TRACE(within ? "ReadWithin" : "ReadOverlapped");
        ASSERT_TRUE(this->m_hub->Stall("000512", true));
        Event done(Event::Mode::ManualReset);
        std::uint8_t buffer[8];
        std::uint32_t n = 99;
        const auto start = std::chrono::steady_clock::now();
        auto read = std::async(std::launch::async, [&] {
            return within ? port->ReadWithin(buffer, sizeof buffer, 200, &n)
                          : port->ReadOverlapped(buffer, sizeof buffer, done, 200, &n);
        });
        ASSERT_TRUE(EndsPromptly(read, *this->m_hub, "000512")) << "the read outlived its wait";
        // 190 ms rather than 200 leaves 10 ms of slack on the measured time.
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
        EXPECT_EQ(read.get(), kErrorOperationAborted);
        EXPECT_EQ(n, 0u);
        // ReadWithin has no event of the caller, so only the overlapped read must have set `done`.
        EXPECT_TRUE(within || done.Wait(0));

        // What the device sends meanwhile comes once with the next reads.
        ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0xAA})));
        ASSERT_TRUE(this->m_hub->Stall("000512", false));
        EXPECT_EQ(ReadAll(*port, 1), Bytes({0xAA}));
        EXPECT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
        EXPECT_EQ(n, 0u);
    }
}

// The transmit side's join budget rests on this: a write the device does not take ends too.
TYPED_TEST_P(BusContract, AHeldWriteEndsWhenItsWaitExpires) {
    this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    // The stall stays on for both rounds and is lifted after them.
    ASSERT_TRUE(this->m_hub->Stall("000512", true));
    for (bool within : {false, true}) {
        SCOPED_TRACE(within ? "WriteWithin" : "WriteOverlapped");
        Event done(Event::Mode::ManualReset);
        auto frame = Bytes({0x01, 0x02});
        std::uint32_t n = 99;
        auto write = std::async(std::launch::async, [&] {
            return within ? port->WriteWithin(frame.data(), 2, 200, &n)
                          : port->WriteOverlapped(frame.data(), 2, done, 200, &n);
        });
        ASSERT_TRUE(EndsPromptly(write, *this->m_hub, "000512")) << "the write outlived its wait";
        EXPECT_EQ(write.get(), kErrorOperationAborted);
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(within || done.Wait(0));
    }
    EXPECT_TRUE(this->m_hub->Stall("000512", false));
}

// What the device received is checked after the hold: a transfer that ended "aborted" must
// not arrive once the device takes frames again.
TYPED_TEST_P(BusContract, AWriteThatEndedAbortedNeverReachesTheDevice) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    ASSERT_TRUE(this->m_hub->Stall("000512", true));
    Event done(Event::Mode::ManualReset);
    std::uint32_t n = 99;
    // 01 and 02 go as overlapped writes and 04 as WriteWithin; each ends aborted after its 200 ms
    // wait.
    for (int b : {0x01, 0x02, 0x04}) {
        auto frame = Bytes({b});
        auto write = std::async(std::launch::async, [&] {
            return b == 0x04 ? port->WriteWithin(frame.data(), 1, 200, &n)
                             : port->WriteOverlapped(frame.data(), 1, done, 200, &n);
        });
        ASSERT_TRUE(EndsPromptly(write, *this->m_hub, "000512")) << "the write outlived its wait";
        EXPECT_EQ(write.get(), kErrorOperationAborted);
        EXPECT_EQ(n, 0u);
    }
    // Cancelled from another thread, the synchronous form with no wait of its own.
    auto cancelled = Bytes({0x03});
    auto write =
        std::async(std::launch::async, [&] { return port->Write(cancelled.data(), 1, &n); });
    // Cancel comes only once the hub holds the write, so there is a pending transfer for it to
    // end.
    ASSERT_TRUE(Eventually([&] { return this->m_hub->HeldTransfers("000512") == 1; }));
    port->Cancel();
    ASSERT_TRUE(EndsPromptly(write, *this->m_hub, "000512")) << "cancel did not end the write";
    EXPECT_EQ(write.get(), kErrorOperationAborted);

    ASSERT_TRUE(this->m_hub->Stall("000512", false));
    auto marker = Bytes({0x7E});
    ASSERT_EQ(port->Write(marker.data(), 1, &n), kErrorSuccess);
    // None of the four aborted frames, 01 to 04, arrived once the stall was lifted.
    EXPECT_EQ(responder->Frames(), std::vector<std::vector<std::uint8_t>>{marker})
        << "only the write that succeeded reached the device";
}

// While a write is held, a close and reopen of the same device on another thread must both return
// at once, and the held write ends aborted.
TYPED_TEST_P(BusContract, ReopeningDuringAHeldTransferWorksAtOnce) {
    auto responder = this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512");
    ASSERT_TRUE(this->m_hub->Stall("000512", true));
    auto held = Bytes({0x01});
    std::uint32_t n = 99;
    auto write = std::async(std::launch::async, [&] { return port->Write(held.data(), 1, &n); });
    ASSERT_TRUE(Eventually([&] { return this->m_hub->HeldTransfers("000512") == 1; }));

    // Close and reopen run in one task, so EndsPromptly times them together.
    auto reopen = std::async(std::launch::async, [&] {
        port->Close();
        std::uint32_t error = 99;
        auto again = this->m_bus->Open(this->PathOf("000512"), kFileFlagWriteThrough, &error);
        return std::make_pair(std::move(again), error);
    });
    ASSERT_TRUE(EndsPromptly(reopen, *this->m_hub, "000512")) << "close or open waited";
    // The reopened port and the error of its open come back as a pair.
    auto [again, error] = reopen.get();
    EXPECT_EQ(error, kErrorSuccess);
    ASSERT_TRUE(EndsPromptly(write, *this->m_hub, "000512"));
    EXPECT_EQ(write.get(), kErrorOperationAborted);
    ASSERT_NE(again, nullptr);

    ASSERT_TRUE(this->m_hub->Stall("000512", false));
    auto marker = Bytes({0x7E});
    ASSERT_EQ(again->Write(marker.data(), 1, &n), kErrorSuccess);
    // The held frame 01 never reached the device; only the marker did.
    EXPECT_EQ(responder->Frames(), std::vector<std::vector<std::uint8_t>>{marker});
}

// One device is held with a pending read, while the other device's port writes, reads and queries
// its serial.
TYPED_TEST_P(BusContract, AHeldTransferOnOnePortDelaysNoOtherPort) {
    this->Plug("pid=0x09,serial=000512");
    auto other = this->Plug("pid=0x09,serial=000513");
    other->AddRule(Bytes({0x05}), Bytes({0x50}));
    auto held = this->OpenSerial("000512");
    auto free = this->OpenSerial("000513");
    ASSERT_TRUE(held && free);
    ASSERT_TRUE(this->m_hub->Stall("000512", true));
    std::uint8_t buffer[8];
    std::uint32_t heldN = 99;
    // The stall holds this read until the Cancel below.
    auto read = std::async(std::launch::async, [&] { return held->Read(buffer, 8, &heldN); });
    ASSERT_TRUE(Eventually([&] { return this->m_hub->HeldTransfers("000512") == 1; }));

    auto work = std::async(std::launch::async, [&] {
        std::uint32_t n = 0, serial = 0;
        auto frame = Bytes({0x05});
        EXPECT_EQ(free->Write(frame.data(), 1, &n), kErrorSuccess);
        EXPECT_EQ(ReadAll(*free, 1), Bytes({0x50}));
        EXPECT_EQ(free->IoControl(kIoctlGetSerial, nullptr, 0, &serial, 4, &n), kErrorSuccess);
        // Serial 000513 reads back as 513.
        EXPECT_EQ(serial, 513u);
        // Control codes of the held port itself still answer.
        EXPECT_EQ(held->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
        return true;
    });
    EXPECT_TRUE(EndsPromptly(work, *this->m_hub, "000512")) << "the other port waited";
    EXPECT_EQ(this->m_hub->HeldTransfers("000512"), 1u) << "the read was held throughout";
    held->Cancel();
    ASSERT_TRUE(EndsPromptly(read, *this->m_hub, "000512"));
    EXPECT_EQ(read.get(), kErrorOperationAborted);
    EXPECT_TRUE(this->m_hub->Stall("000512", false));
}

// Bytes that come while a read is held, or after it gave up, are announced by the data event
// and read once.
TYPED_TEST_P(BusContract, BytesAfterAnAbortedReadSignalTheDataEvent) {
    this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    Event data(Event::Mode::AutoReset);
    // Carries the event's handle as the registration's input bytes and their length.
    EventHandleInput input(data.Handle());
    std::uint32_t n = 0;
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, input.bytes, input.length, nullptr, 0, &n),
              kErrorSuccess);
    ASSERT_TRUE(this->m_hub->Stall("000512", true));
    Event done(Event::Mode::ManualReset);
    std::uint8_t buffer[8];
    auto read = std::async(std::launch::async, [&] {
        return port->ReadOverlapped(buffer, sizeof buffer, done, 200, &n);
    });
    ASSERT_TRUE(EndsPromptly(read, *this->m_hub, "000512"));
    EXPECT_EQ(read.get(), kErrorOperationAborted);
    // The aborted read set no data signal.
    EXPECT_FALSE(data.Wait(0)) << "nothing came yet";
    ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0xAA, 0xBB})));
    EXPECT_TRUE(data.Wait(5000));
    ASSERT_TRUE(this->m_hub->Stall("000512", false));
    // Both bytes come once the stall is lifted, and a further read finds nothing.
    EXPECT_EQ(ReadAll(*port, 2), Bytes({0xAA, 0xBB}));
    EXPECT_EQ(port->Read(buffer, sizeof buffer, &n), kErrorSuccess);
    EXPECT_EQ(n, 0u);
}

// The reader looks only when woken and then reads all there is; each byte goes to a device
// with nothing waiting. A signal that came before its byte was stored would wake the reader
// to nothing and strand the byte. The reader spins on the event, so that it reacts within
// the window such a reordering opens. Meanwhile another port opens and closes over and over:
// a data signal never reaches a port that is closed (the sanitizer builds see that).
TYPED_TEST_P(BusContract, TheDataSignalFollowsItsBytesAndNoSignalOutlivesAClose) {
    this->Plug("pid=0x09,serial=000512");
    // 000513 is the device the churn thread opens and closes; the reader reads 000512.
    this->Plug("pid=0x09,serial=000513");
    auto port = this->OpenSerial("000512", kFileFlagOverlapped);
    ASSERT_TRUE(port);
    Event data(Event::Mode::AutoReset);
    EventHandleInput input(data.Handle());
    std::uint32_t n = 0;
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, input.bytes, input.length, nullptr, 0, &n),
              kErrorSuccess);
    std::atomic<int> got{0};
    std::atomic<int> emptyWakeUps{0};
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::uint8_t buffer[64];
        // Spins for a while after each wake-up (the next byte follows at once in process),
        // then waits: a daemon on a small machine needs its turn.
        for (unsigned polls = 0; !stop.load(std::memory_order_relaxed);) {
            // After a wake-up, up to 4096 polls of Wait(0), then 20 ms waits; polls counts the
            // misses since the last wake-up.
            if (!(polls < 4096 ? data.Wait(0) : data.Wait(20))) {
                ++polls;
                continue;
            }
            polls = 0;
            std::uint32_t read = 0;
            // A read that ran out of time is no early signal (the bytes signal again).
            if (port->ReadWithin(buffer, sizeof buffer, 5000, &read) != kErrorSuccess)
                continue;
            // A read of 0 bytes after a signal counts as an empty wake-up.
            if (read == 0)
                emptyWakeUps.fetch_add(1);
            // got is the total of bytes read; the main loop compares it with the number sent.
            got.fetch_add(static_cast<int>(read));
        }
    });
    std::thread churn([&] {
        const std::string path = this->PathOf("000513");
        while (!stop.load(std::memory_order_relaxed)) {
            std::uint32_t error = 0;
            // A failed open is simply tried again.
            auto other = this->m_bus->Open(path, 0, &error);
            if (!other)
                continue;
            Event otherData(Event::Mode::AutoReset);
            EventHandleInput otherInput(otherData.Handle());
            std::uint32_t r = 0;
            // Each open registers a data event and closes at once, while the main loop keeps
            // sending bytes to 000513 that would signal it.
            other->IoControl(kIoctlRegisterDataEvent, otherInput.bytes, otherInput.length, nullptr,
                             0, &r);
            other->Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // 2000 rounds, one byte each to 000512; the byte value is the round number cut to eight bits.
    constexpr int kBytes = 2000;
    int stranded = -1;
    for (int i = 0; i < kBytes && stranded < 0; ++i) {
        ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({i & 0xFF})));
        // One byte to the churned device each round; its result is not checked.
        this->m_hub->SendToHost("000513", Bytes({0x55}));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // got > i once byte i is read, since each round sends one byte. Two seconds without that
        // mark round i as stranded and end the loop.
        while (got.load() <= i) {
            if (std::chrono::steady_clock::now() > deadline) {
                stranded = i;
                break;
            }
            std::this_thread::yield();
        }
    }
    // Both threads use locals by reference, so they are joined before the checks and before those
    // locals go away.
    stop.store(true);
    reader.join();
    churn.join();
    EXPECT_EQ(stranded, -1) << "a byte was never read: its wake-up came too early";
    EXPECT_EQ(emptyWakeUps.load(), 0) << "woken before the byte was there";
}

// The blocked read uses a 60 s wait, so only Cancel can end it within kPromptly. Each form runs on
// a new port.
TYPED_TEST_P(BusContract, CancelFromAnotherThreadEndsABlockedReadAtOnce) {
    this->Plug("pid=0x09,serial=000512");
    enum Form { kSync, kOverlapped, kWithin };
    for (Form form : {kSync, kOverlapped, kWithin}) {
        SCOPED_TRACE(form == kSync ? "synchronous" : form == kOverlapped ? "overlapped" : "within");
        // The synchronous form uses a port without the overlapped flag; the other two use one with
        // it.
        auto port = this->OpenSerial("000512", form == kSync ? 0u : kFileFlagOverlapped);
        ASSERT_TRUE(this->m_hub->Stall("000512", true));
        Event done(Event::Mode::ManualReset);
        std::uint8_t buffer[8];
        std::uint32_t n = 99;
        auto read = std::async(std::launch::async, [&] {
            switch (form) {
            case kOverlapped:
                return port->ReadOverlapped(buffer, sizeof buffer, done, 60000, &n);
            case kWithin:
                return port->ReadWithin(buffer, sizeof buffer, 60000, &n);
            default:
                return port->Read(buffer, sizeof buffer, &n);
            }
        });
        // Cancel comes only after the hub holds the read.
        ASSERT_TRUE(Eventually([&] { return this->m_hub->HeldTransfers("000512") == 1; }));
        port->Cancel();
        ASSERT_TRUE(EndsPromptly(read, *this->m_hub, "000512")) << "cancel did not end the read";
        EXPECT_EQ(read.get(), kErrorOperationAborted);
        EXPECT_EQ(n, 0u);

        // Only what was pending: the port goes on.
        ASSERT_TRUE(this->m_hub->Stall("000512", false));
        ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0x42})));
        // After the cancel, the port still reads what the device sends.
        EXPECT_EQ(ReadAll(*port, 1), Bytes({0x42}));
        ASSERT_EQ(port->Close(), kErrorSuccess);
    }
}

// A close on another thread ends a blocked read as aborted; afterwards the port stays closed and
// the device can be opened again.
TYPED_TEST_P(BusContract, CloseDuringABlockedReadEndsItAndReleasesTheDevice) {
    this->Plug("pid=0x09,serial=000512");
    for (bool within : {false, true}) {
        SCOPED_TRACE(within ? "ReadWithin" : "Read");
        auto port = this->OpenSerial("000512", within ? kFileFlagOverlapped : 0u);
        ASSERT_TRUE(port);
        ASSERT_TRUE(this->m_hub->Stall("000512", true));
        std::uint8_t buffer[8];
        std::uint32_t n = 99;
        auto read = std::async(std::launch::async, [&] {
            return within ? port->ReadWithin(buffer, 8, 60000, &n) : port->Read(buffer, 8, &n);
        });
        ASSERT_TRUE(Eventually([&] { return this->m_hub->HeldTransfers("000512") == 1; }));
        // The close runs in its own task, and its result is taken only after the stall is lifted.
        auto close = std::async(std::launch::async, [&] { return port->Close(); });
        ASSERT_TRUE(EndsPromptly(read, *this->m_hub, "000512")) << "close did not end the read";
        EXPECT_EQ(read.get(), kErrorOperationAborted);
        EXPECT_EQ(n, 0u);

        ASSERT_TRUE(this->m_hub->Stall("000512", false));
        EXPECT_EQ(close.get(), kErrorSuccess);
        EXPECT_FALSE(port->IsOpen());
        // A read on the closed port fails with invalid handle.
        EXPECT_EQ(port->Read(buffer, 8, &n), kErrorInvalidHandle);
        // A new open succeeds, so the close released the device.
        EXPECT_NE(this->OpenSerial("000512"), nullptr);
    }
}

// A byte waiting before the registration sets the event as soon as it is registered.
TYPED_TEST_P(BusContract, DataWaitingAtTheRegistrationSignalItAtOnce) {
    this->Plug("pid=0x09,serial=000512");
    auto port = this->OpenSerial("000512");
    ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0x11})));
    Event data(Event::Mode::AutoReset);
    EventHandleInput input(data.Handle());
    std::uint32_t n = 0;
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, input.bytes, input.length, nullptr, 0, &n),
              kErrorSuccess);
    EXPECT_TRUE(data.Wait(5000));
}

// The bus keeps its own reference to a registered event: a host that closes its handle while
// registered never gets a write into what takes over that number next.
TYPED_TEST_P(BusContract, ARegisteredEventIsTheBussOwnReference) {
    // The handler makes each written byte the transmit state, so a write triggers the
    // transmit-state event.
    auto responder = this->Plug("pid=0x09,serial=000512");
    responder->SetHandler([](sim::DeviceLink& link, std::span<const std::uint8_t> frame) {
        link.SetTxState(frame[0]);
    });
    auto port = this->OpenSerial("000512");
    std::uint32_t n = 0;

    // A number that is no event cannot be registered, and the registration before stays.
    Event data(Event::Mode::AutoReset);
    EventHandleInput good(data.Handle());
    ASSERT_EQ(port->IoControl(kIoctlRegisterDataEvent, good.bytes, good.length, nullptr, 0, &n),
              kErrorSuccess);
    // A handle number that names no event is refused with invalid handle.
    EventHandleInput bogus(0x3FFFFFFC);
    EXPECT_EQ(port->IoControl(kIoctlRegisterDataEvent, bogus.bytes, bogus.length, nullptr, 0, &n),
              kErrorInvalidHandle);
    // The data event registered first is still signalled after the refusal.
    ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0x01})));
    EXPECT_TRUE(data.Wait(5000));

    struct Case {
        const char* what;
        std::uint32_t code;
        std::function<void(int)> trigger;
    };
    // One case per event kind: its registration code, and a trigger that would signal that event.
    const Case cases[] = {
        {"data event", kIoctlRegisterDataEvent,
         [&](int) { ASSERT_TRUE(this->m_hub->SendToHost("000512", Bytes({0x02}))); }},
        {"transmit-state event", kIoctlRegisterTxStateEvent,
         [&](int round) {
             // round & 1 is the state for this round; the data case takes round 1 and this case
             // round 2, so it writes 0.
             auto state = Bytes({round & 1});
             ASSERT_EQ(port->Write(state.data(), 1, &n), kErrorSuccess);
         }},
    };
    int round = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Its handle is registered; then the host's handle is closed, and its number is given to
        // another object where possible. The trigger must not write into that object.
        HostEvent host;
        ASSERT_TRUE(host.IsValid());
        EventHandleInput input(host.Handle());
        ASSERT_EQ(port->IoControl(c.code, input.bytes, input.length, nullptr, 0, &n),
                  kErrorSuccess);
        if (!host.CloseAndRecycle())
            GTEST_SKIP() << "the system gave the closed handle's number to another object";
        c.trigger(round++);
        // Its answer comes after the notice of the trigger (simulator client).
        ASSERT_EQ(port->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
        // Nothing of the trigger reached the object that now holds the number.
        EXPECT_FALSE(host.RecycledWasWritten());
    }
}

// serial-query=0 plugs devices that leave serial requests of either generation unanswered: invalid
// function with buffers unchanged, while other codes still answer.
TYPED_TEST_P(BusContract, SerialRequestsCanGoUnanswered) {
    this->Plug("pid=0x09,serial=000512,serial-query=0");
    this->Plug("pid=0x0C,serial=123456,gen=1,serial-query=0");
    auto gen2 = this->OpenSerial("000512");
    auto gen1 = this->OpenSerial("123456", kFileFlagWriteThrough, kGuidInterfaceGen1);
    ASSERT_TRUE(gen2 && gen1);
    std::uint32_t in = 0, out = 0, n = 99;
    EXPECT_EQ(gen2->IoControl(kIoctlGetSerial, nullptr, 0, &out, 4, &n), kErrorInvalidFunction);
    EXPECT_EQ(gen1->IoControl(kIoctlGetSerialGen1, &in, 4, nullptr, 0, &n), kErrorInvalidFunction);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(in, 0u);
    EXPECT_EQ(gen2->IoControl(kIoctlPresent, nullptr, 0, nullptr, 0, &n), kErrorSuccess);
}

// A firmware whose buffer takes only the first four bytes of each write.
class FourBytes : public sim::Firmware {
public:
    // Whole frames are ignored; only OnHostWrite acts.
    void OnHostFrame(sim::DeviceLink&, std::span<const std::uint8_t>) override {}
    // Takes at most four bytes of each write and echoes the bytes taken to the host. A six-byte
    // write gives accepted 4 and kStatusWritePartial; a two-byte write gives accepted 2 and
    // success.
    std::uint32_t OnHostWrite(sim::DeviceLink& link, std::span<const std::uint8_t> frame,
                              std::uint32_t& accepted) override {
        accepted = static_cast<std::uint32_t>(std::min<std::size_t>(4, frame.size()));
        link.SendToHost(frame.first(accepted));
        return frame.size() >= 4 ? kStatusWritePartial : kErrorSuccess;
    }
};

// A write completes with the firmware's status and count; the echoes 1 2 3 4 and 1 2 then read
// back as one run of six.
TYPED_TEST_P(BusContract, AWriteCompletesWithTheFirmwaresStatusAndCount) {
    sim::DeviceSpec spec;
    std::string error;
    ASSERT_TRUE(sim::ParseDeviceSpec("serial=000512", spec, error)) << error;
    // Plugged through the hub directly, with FourBytes as the firmware instead of a Responder.
    ASSERT_TRUE(this->m_hub->Plug(spec, std::make_shared<FourBytes>(), &error)) << error;
    auto port = this->OpenSerial("000512");
    ASSERT_TRUE(port);
    const auto frame = Bytes({1, 2, 3, 4, 5, 6});
    std::uint32_t n = 99;
    EXPECT_EQ(port->Write(frame.data(), 6, &n), kStatusWritePartial);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(port->Write(frame.data(), 2, &n), kErrorSuccess);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(ReadAll(*port, 6), Bytes({1, 2, 3, 4, 1, 2}));
}

// googletest accepts the registration only if every TYPED_TEST_P of the suite is named here; the
// per-OS file then instantiates the suite for each backend.
REGISTER_TYPED_TEST_SUITE_P(
    BusContract, AHeldReadEndsWhenItsWaitExpiresAndLosesNoData, AHeldWriteEndsWhenItsWaitExpires,
    CancelFromAnotherThreadEndsABlockedReadAtOnce,
    CloseDuringABlockedReadEndsItAndReleasesTheDevice, DataWaitingAtTheRegistrationSignalItAtOnce,
    ARegisteredEventIsTheBussOwnReference, EnumeratesEachClassInPlugOrderWithTheParsedLayout,
    OpenIsExclusiveUntilTheFirstPortCloses, FramesReachTheDeviceAndAnswersAreReadInPieces,
    DataEventFollowsRegistrationAndTheSignallingSwitch, ControlCodesAnswerPerGeneration,
    TransmitStateEventAnnouncesChanges, Generation1RefusesTheRegistrationAndOffersItsNamedEvent,
    UnplugFailsTheOpenPortAndNotifiesHandleThenInterfaceThenTree,
    ReplugAnnouncesArrivalAndTheOldPortStaysDead, OverlappedCallsCompleteWithTheirEventSet,
    TransfersWithinAWaitMoveFramesWithoutAnEventOfTheCallers,
    TheDataSignalFollowsItsBytesAndNoSignalOutlivesAClose,
    AClosedPortRefusesEverything, ASubscriptionMayEndItselfAndEndsForGood,
    SerialRequestsCanGoUnanswered, AWriteCompletesWithTheFirmwaresStatusAndCount,
    AWriteThatEndedAbortedNeverReachesTheDevice, ReopeningDuringAHeldTransferWorksAtOnce,
    AHeldTransferOnOnePortDelaysNoOtherPort, BytesAfterAnAbortedReadSignalTheDataEvent);

// What every backend shows without a device, the kernel driver under Wine included.
template <typename Backend> class BusWithoutDevices : public ::testing::Test {
protected:
    // A fresh hub with nothing plugged in. A backend that offers no bus in this process skips each
    // test instead of failing it.
    void SetUp() override {
        m_backend.Start(std::make_shared<sim::Hub>());
        m_bus = m_backend.Bus();
        if (!m_bus)
            GTEST_SKIP() << "this process's bus is not this backend";
    }
    void TearDown() override {
        m_bus.reset();
        m_backend.Stop();
    }
    Backend m_backend;
    std::shared_ptr<DeviceBus> m_bus;
};

TYPED_TEST_SUITE_P(BusWithoutDevices);

// A well-formed path opens nothing and reports file not found, and no named event opens.
TYPED_TEST_P(BusWithoutDevices, NothingIsFoundAndNothingOpens) {
    auto& bus = *this->m_bus;
    EXPECT_TRUE(bus.ListInterfaces(kGuidInterfaceGen2).empty());
    EXPECT_TRUE(bus.ListInterfaces(kGuidInterfaceGen1).empty());

    std::uint32_t error = 0;
    auto port =
        bus.Open("\\\\?\\usb#vid_f0e5&pid_0009#000512#{b9b69a15-24fa-4858-afb1-6d9ca3dc1f08}",
                 kFileFlagOverlapped | kFileFlagWriteThrough, &error);
    EXPECT_EQ(port, nullptr);
    EXPECT_EQ(error, kErrorFileNotFound);
    EXPECT_EQ(bus.OpenNamedEvent("usb#vid_f0e5&pid_0009#000512#{none}"), nullptr);
}

// Subscribing and unsubscribing with no device change calls the callback zero times.
TYPED_TEST_P(BusWithoutDevices, ASubscriptionComesAndGoesCleanly) {
    std::atomic<int> calls{0};
    auto subscription = this->m_bus->SubscribeInterfaceClass(
        kGuidInterfaceGen2, [&](std::uint32_t, const void*) { ++calls; });
    EXPECT_NE(subscription, nullptr);
    subscription.reset();
    EXPECT_EQ(calls.load(), 0);
}

// Registers both tests of the suite for instantiation.
REGISTER_TYPED_TEST_SUITE_P(BusWithoutDevices, NothingIsFoundAndNothingOpens,
                            ASubscriptionComesAndGoesCleanly);

} // namespace bustest
