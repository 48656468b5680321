// Records through the driver's transmit and receive paths, device on the in-process bus.
//
// Arguments: TX Max Objects (14 is the default batching, 1 sends every record alone).
#include "driver.h"
#include "driver_settings.h"
#include "registry_fixture.h"

#include "tnvelarv/tnobject.h"

#include "devlink/rv_device.h"
#include "os/device_bus.h"
#include "os/event.h"
#include "sim/firmware.h"
#include "sim/virtual_bus.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace {

// Records through every run of this process, set-up runs included, so that a system call
// count of the whole process (strace -c -f) can be divided by it.
std::atomic<std::uint64_t> g_records{0};

constexpr const char* kSerial = "000512";
constexpr std::uint8_t kLength = 12;

// Takes every write; sends the records back when echoing (all but the channel's own).
class BenchDevice final : public sim::Firmware {
public:
    explicit BenchDevice(bool echo) : m_echo(echo) {}
    void OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) override {
        if (!m_echo || frame.size() < 3 || frame[1] == 0xFF)
            return;
        link.SendToHost(frame);
    }

private:
    bool m_echo;
};

// One opened device with both channels set up, as after a successful open record.
struct Rig {
    // `hostEvent`: the driver gets the host's event (TNSETEVENT); without it nothing is
    // signalled to the host.
    explicit Rig(std::int64_t maxObjects, bool echo, bool withHostEvent = true) {
        char value[64];
        std::snprintf(value, sizeof value, "\"TX Max Objects\"=dword:%08x\r\n",
                      static_cast<unsigned>(maxObjects));
        testreg::Install(DriverSettings(value));
        bus = sim::VirtualBus::Create();
        bus->Plug(std::string("pid=0x09,serial=") + kSerial, std::make_shared<BenchDevice>(echo));
        os::SetSystemDeviceBus(bus);
        ok = device.Open(0xA0, 0) && device.CreateEvents();
        char text[81] = {};
        if (withHostEvent)
            driver.SetEvent(hostEvent.Handle());
        driver.RxChannel().StartReceiveThread(device, text, sizeof text);
        CTxChannel& tx = driver.TxChannel();
        ok = ok && text[0] == '\0' && tx.SetDriverHandle(device.Port()) && tx.InitThreadTx() &&
             tx.RegisterEventTxState() && tx.SetupInterFrameTime() && tx.SetupFlowControl();
        driver.Opened().store(true);
        // The set-up records are sent before measuring.
        while (tx.Ring().GetFill() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Rig() {
        driver.TxChannel().ExitThreadTx();
        driver.RxChannel().EndRxThread();
        device.Close();
        os::SetSystemDeviceBus(nullptr);
    }
    void Drain() {
        while (driver.TxChannel().Ring().GetFill() > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    std::shared_ptr<sim::VirtualBus> bus;
    CRVDevice device{Deliverable::Driver};
    os::Event hostEvent{os::Event::Mode::AutoReset};
    CDriver driver;
    bool ok = false;
};

void Write(CDriver& driver, const std::uint8_t* record) {
    while (driver.WriteObject(record) == TNERR_TX_FULL)
        std::this_thread::yield();
}

void BM_WriteObject(benchmark::State& state) {
    Rig rig(state.range(0), false);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::uint8_t record[kLength] = {kLength, 0x10, 0x01};
    const std::uint64_t writesBefore = rig.driver.TxChannel().DeviceWrites();
    const std::uint64_t recordsBefore = rig.driver.TxChannel().RecordsSent();
    std::uint32_t number = 0;
    for (auto _ : state) {
        std::memcpy(record + 3, &number, sizeof number);
        ++number;
        Write(rig.driver, record);
    }
    rig.Drain();
    const double writes = static_cast<double>(rig.driver.TxChannel().DeviceWrites() - writesBefore);
    const double records =
        static_cast<double>(rig.driver.TxChannel().RecordsSent() - recordsBefore);
    state.SetItemsProcessed(state.iterations());
    g_records += static_cast<std::uint64_t>(state.iterations());
    state.counters["records_per_device_write"] = writes > 0 ? records / writes : 0;
}
BENCHMARK(BM_WriteObject)->ArgName("TxMaxObjects")->Arg(14)->Arg(1)->UseRealTime();

// The host's side alone: the device holds the transmit thread back, so every record stays in
// the ring; a full ring is emptied outside the measurement.
void BM_WriteObjectIntoRing(benchmark::State& state) {
    Rig rig(14, false);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    rig.bus->GetHub().SetTxState(kSerial, 1);
    while (rig.driver.TxChannel().TransmitAllowed())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::uint8_t record[kLength] = {kLength, 0x10, 0x01};
    std::uint32_t number = 0;
    for (auto _ : state) {
        std::memcpy(record + 3, &number, sizeof number);
        ++number;
        while (rig.driver.WriteObject(record) == TNERR_TX_FULL) {
            state.PauseTiming();
            rig.driver.TxChannel().Ring().Clear();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    g_records += static_cast<std::uint64_t>(state.iterations());
    rig.driver.TxChannel().Ring().Clear();
    rig.bus->GetHub().SetTxState(kSerial, 0);
}
BENCHMARK(BM_WriteObjectIntoRing)->UseRealTime();

// `floor`: the driver has no host event; the benchmark signals one itself per record, so the
// difference to BM_ReadObject is the driver's own cost beyond that signal.
void ReadObjects(benchmark::State& state, bool floor) {
    Rig rig(14, false, !floor);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    // What the device sends in one go: as many records as fit one read.
    std::vector<std::uint8_t> chunk;
    for (int i = 0; i < 4096 / kLength; ++i) {
        const std::uint8_t record[kLength] = {kLength, 0x10, 0x02};
        chunk.insert(chunk.end(), record, record + kLength);
    }
    const std::size_t perChunk = chunk.size() / kLength;
    std::size_t outstanding = 0;
    std::uint8_t buffer[256];
    for (auto _ : state) {
        // The next chunk only when the last one has been read, so the device never runs
        // ahead of the host into the receive ring's full wait.
        if (outstanding == 0) {
            rig.bus->GetHub().SendToHost(kSerial, chunk);
            outstanding = perChunk;
        }
        if (floor) {
            while (rig.driver.ReadObject(buffer) != TNERR_OK)
                std::this_thread::yield();
            rig.hostEvent.Set();
        } else {
            while (rig.driver.ReadObject(buffer) != TNERR_OK)
                rig.hostEvent.Wait(10);
        }
        --outstanding;
    }
    state.SetItemsProcessed(state.iterations());
    g_records += static_cast<std::uint64_t>(state.iterations());
}

void BM_ReadObject(benchmark::State& state) {
    ReadObjects(state, false);
}
BENCHMARK(BM_ReadObject)->UseRealTime();

void BM_ReadObjectFloor(benchmark::State& state) {
    ReadObjects(state, true);
}
BENCHMARK(BM_ReadObjectFloor)->UseRealTime();

// One record at a time: written, echoed by the device, read back.
void BM_RoundTrip(benchmark::State& state) {
    Rig rig(state.range(0), true);
    if (!rig.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    std::uint8_t record[kLength] = {kLength, 0x10, 0x03};
    std::uint8_t buffer[256];
    std::vector<double> micros;
    micros.reserve(1 << 16);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        Write(rig.driver, record);
        while (rig.driver.ReadObject(buffer) != TNERR_OK)
            rig.hostEvent.Wait(100);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
    }
    g_records += static_cast<std::uint64_t>(state.iterations());
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_RoundTrip)->ArgName("TxMaxObjects")->Arg(14)->Arg(1)->UseRealTime();

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::fprintf(stderr, "records in all runs: %llu\n",
                 static_cast<unsigned long long>(g_records.load()));
    return 0;
}
