#include "simfw/virtual_firmware.h"
#include "simfw/control.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace simfw {

namespace {

// "02.09" -> 0x0209, "2.00" -> 0x0200; a name without that form gives 0.
std::uint16_t VersionOfName(const std::string& name) {
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.c_str(), "%u.%u", &major, &minor) != 2 || major > 255 || minor > 255)
        return 0;
    return static_cast<std::uint16_t>(major << 8 | minor);
}

// A sound image under the slot's code and name (the name as the installer would have been
// given it in the version record).
FlashSlot SlotFrom(const sim::FirmwareSpec::Slot& slot, std::uint32_t seed) {
    if (slot.empty)
        return {};
    const std::string shortName = slot.name.substr(0, 8);
    return {slot.code, slot.name,
            BuildImage(slot.code, VersionOfName(slot.name), shortName, 4096, seed)};
}

std::string ReplayReport(const DeviceModel& model) {
    const auto status = model.ReplayStatus();
    if (!status)
        return "no replay";
    if (!status->started)
        return "replay: waits for the driver's runtime firmware and its first record";
    std::string text = "replay: " + std::to_string(status->matched) + " of " +
                       std::to_string(status->hostRecords) + " host records matched, " +
                       std::to_string(status->deviceRecords) + " device records sent, " +
                       std::to_string(status->divergences) + " divergences, session " +
                       std::to_string(status->sessions);
    if (status->ended)
        text += ", ended";
    else if (status->stopped)
        text += ", channel stopped";
    for (const auto& divergence : status->last) {
        text += '\n';
        text += DivergenceText(divergence);
    }
    return text;
}

} // namespace

Settings SettingsFor(const sim::DeviceSpec& spec, Settings settings) {
    settings.identity.productId = spec.productId;
    settings.identity.serial = spec.serial;
    settings.identity.model = spec.model;
    settings.identity.modelName = spec.name;
    settings.identity.maker = spec.maker;
    const sim::FirmwareSpec& f = spec.firmware;
    if (f.bootloader || f.installer || f.application) {
        Flash flash = settings.initialFlash ? *settings.initialFlash
                                            : FactoryFlash(settings.bootloaderVersion);
        if (f.bootloader)
            flash.slots[kSlotBootloader] = SlotFrom(*f.bootloader, 7);
        if (f.installer)
            flash.slots[kSlotInstaller] = SlotFrom(*f.installer, 11);
        if (f.application)
            flash.slots[kSlotApplication] = SlotFrom(*f.application, 13);
        settings.initialFlash = flash;
    }
    settings.startApplicationAtPowerUp = settings.startApplicationAtPowerUp || f.runApplication;
    if (f.infoBlockFailures)
        settings.infoBlockFailures = f.infoBlockFailures;
    if (!f.restartText.empty())
        settings.restartText = f.restartText;
    if (f.bufferBytes)
        settings.passThruBufferBytes = f.bufferBytes;
    if (f.drainBytesPerMs)
        settings.drainBytesPerMs = f.drainBytesPerMs;
    if (!f.replayFile.empty()) {
        std::vector<ReplayStep> steps;
        std::string error;
        if (!ReadReplaySteps(f.replayFile, steps, error))
            throw std::invalid_argument("replay=" + f.replayFile + ": " + error);
        settings.replay = std::make_shared<const std::vector<ReplayStep>>(std::move(steps));
        settings.replayOptions = {f.replaySpeed, f.replayStrict};
    }
    return settings;
}

// Shared by the firmware object and its timer thread, so the thread can outlive the object
// when the object is destroyed on the thread itself (the hub's last owner let go there).
//
// The device's output leaves in the order the model made it. A host write's answers go
// straight to the link (the hub's lock is held then); what the timer takes from the model
// goes out through the hub after `mutex` is dropped. While the timer carries a batch out,
// what a host write makes meanwhile waits in `outbox` behind it, so nothing overtakes.
struct VirtualFirmware::State {
    State(std::weak_ptr<sim::Hub> h, std::string s, Settings settings)
        : hub(std::move(h)), serial(std::move(s)), model(std::move(settings)) {}

    std::weak_ptr<sim::Hub> hub;
    const std::string serial;
    DeviceModel model;

    std::mutex mutex; // before the model's own lock
    std::condition_variable wake;
    bool stop = false;
    std::deque<Output> outbox;                   // made, not yet out; the timer carries it out
    bool delivering = false;                     // the timer is carrying a batch out
    std::function<void(const std::string&)> log; // where divergences of a replay are told
    // The timer runs while the device is plugged in; each power-up starts one of a new
    // generation, a power-down ends it (it cannot be joined there: the hub's lock is held).
    std::uint64_t generation = 0;
    std::thread thread;

    static void Run(std::shared_ptr<State> self, std::uint64_t generation);
};

void VirtualFirmware::State::Run(std::shared_ptr<State> self, std::uint64_t generation) {
    std::unique_lock lock(self->mutex);
    while (!self->stop && self->generation == generation) {
        const auto due = self->model.NextDueMs();
        const std::uint64_t now = NowMs();
        if (due && *due <= now) {
            for (auto& out : self->model.Poll(now))
                self->outbox.push_back(std::move(out));
        }
        if (!self->outbox.empty()) {
            std::deque<Output> batch;
            batch.swap(self->outbox);
            self->delivering = true;
            lock.unlock();
            if (auto hub = self->hub.lock()) {
                for (const auto& out : batch) {
                    if (out.kind == Output::Kind::Data)
                        hub->SendToHost(self->serial, out.bytes);
                    else if (out.kind == Output::Kind::TxState)
                        hub->SetTxState(self->serial, out.txState);
                    else
                        hub->Unplug(self->serial);
                }
            }
            lock.lock();
            self->delivering = false;
            continue;
        }
        if (due && *due <= now)
            continue;
        if (due)
            self->wake.wait_for(lock, std::chrono::milliseconds(*due - now));
        else
            self->wake.wait(lock);
    }
}

VirtualFirmware::VirtualFirmware(std::weak_ptr<sim::Hub> hub, std::string serial, Settings settings)
    : m_state(std::make_shared<State>(std::move(hub), std::move(serial), std::move(settings))) {}

VirtualFirmware::~VirtualFirmware() {
    std::thread thread;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->stop = true;
        thread = std::move(m_state->thread);
    }
    m_state->wake.notify_all();
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // destroyed by the timer thread itself; it ends on its own
    else if (thread.joinable())
        thread.join();
}

DeviceModel& VirtualFirmware::Model() {
    return m_state->model;
}

std::uint64_t VirtualFirmware::NowMs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void VirtualFirmware::Wake() {
    // Taking the lock orders this after a timer thread that has just looked at the model.
    { std::lock_guard lock(m_state->mutex); }
    m_state->wake.notify_all();
}

void VirtualFirmware::SetLog(std::function<void(const std::string&)> log) {
    std::lock_guard lock(m_state->mutex);
    m_state->log = std::move(log);
}

void VirtualFirmware::OnHostFrame(sim::DeviceLink& link, std::span<const std::uint8_t> frame) {
    std::uint32_t accepted = 0;
    OnHostWrite(link, frame, accepted);
}

std::uint32_t VirtualFirmware::OnHostWrite(sim::DeviceLink& link,
                                           std::span<const std::uint8_t> frame,
                                           std::uint32_t& accepted) {
    // Runs with the hub's lock held: only the link and the model are used here.
    WriteResult result;
    {
        std::lock_guard lock(m_state->mutex);
        // Behind what the timer carries out now, and from an unplug on (the hub's Unplug
        // cannot be called under its lock), the timer sends in order.
        bool behind = m_state->delivering || !m_state->outbox.empty();
        for (auto& out : m_state->model.OnHostFrame(frame, NowMs(), &result)) {
            behind = behind || out.kind == Output::Kind::Unplug;
            if (behind)
                m_state->outbox.push_back(std::move(out));
            else if (out.kind == Output::Kind::Data)
                link.SendToHost(out.bytes);
            else
                link.SetTxState(out.txState);
        }
        for (const auto& line : m_state->model.TakeReplayLog())
            if (m_state->log)
                m_state->log(m_state->serial + ": " + line);
    }
    // Also when the write only made something due later: the timer must look again.
    m_state->wake.notify_all();
    accepted = static_cast<std::uint32_t>(result.accepted);
    return result.bufferFull ? os::kStatusWritePartial : os::kErrorSuccess;
}

bool VirtualFirmware::OnPowerUp(sim::DeviceLink&, std::string& error) {
    {
        std::lock_guard lock(m_state->mutex);
        m_state->model.PowerUp(NowMs());
        m_state->outbox.clear(); // nothing of before the plug goes out after it
        std::thread previous = std::move(m_state->thread);
        const std::uint64_t generation = ++m_state->generation;
        try {
            m_state->thread = std::thread(State::Run, m_state, generation);
        } catch (const std::system_error& e) {
            error = std::string("no timer thread (") + e.what() + ")";
            return false;
        }
        if (previous.joinable())
            previous.detach(); // of an earlier generation: it ends on its own
    }
    m_state->wake.notify_all();
    return true;
}

void VirtualFirmware::OnPowerDown() {
    {
        std::lock_guard lock(m_state->mutex);
        ++m_state->generation;
        if (m_state->thread.joinable())
            m_state->thread.detach();
    }
    m_state->wake.notify_all();
}

std::uint32_t ApplyDeviceControl(sim::Hub& hub, const std::string& serial, const std::string& text,
                                 std::string& message) {
    std::shared_ptr<sim::Firmware> firmware = hub.FirmwareOf(serial);
    if (!firmware) {
        message = "no device with serial " + serial;
        return os::kErrorFileNotFound;
    }
    auto* virtualFirmware = dynamic_cast<VirtualFirmware*>(firmware.get());
    if (!virtualFirmware) {
        message = "device " + serial + " has no firmware model";
        return os::kErrorNotSupported;
    }
    if (text == kStateQuery) {
        const std::string error = virtualFirmware->Model().StateError();
        message =
            serial + (error.empty() ? ": state directory ok" : ": state directory error: " + error);
        return os::kErrorSuccess;
    }
    if (text == kReplayQuery) {
        message = serial + ": " + ReplayReport(virtualFirmware->Model());
        return os::kErrorSuccess;
    }
    std::string error;
    bool ok = ApplyControl(virtualFirmware->Model(), text, VirtualFirmware::NowMs(), error);
    // Even a text that failed part-way may have queued something.
    virtualFirmware->Wake();
    if (!ok) {
        message = serial + ": " + error;
        return os::kErrorInvalidParameter;
    }
    message = serial + ": applied " + text;
    return os::kErrorSuccess;
}

} // namespace simfw
