/*
 * CRVDevice builds a device session on CUsbDevice's open functions. It holds the open port, a data
 * event the driver signals, and read and write completion events, all as shared pointers under
 * m_lock, so another thread can take a copy and keep using it while Close runs. Open picks the
 * port and registers the data event, and then WriteBlock, ReadBlock and the helpers built on them
 * move frames. The deliverable chosen at construction decides overlapped or plain transfers,
 * waits, traces and the close order. m_nRemoved records a removal once, whether from an
 * access-denied transfer error or from a remove-complete device notification.
 */
#include "devlink/rv_device.h"

#include "devlink/trace.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

CRVDevice::CRVDevice(Deliverable deliverable) : CUsbDevice(deliverable) {}

CRVDevice::~CRVDevice() {
    Close();
}

// Scales waits by VELARV_WAIT_SCALE, read once on the first call and kept for the process; text
// that does not parse, or any value outside 1..kMaxWaitScale, means 1. An infinite wait stays
// infinite, and a product that would reach it is clamped one below, so scaling never makes a
// finite wait infinite. Example: scale 3 turns 2000 into 6000.
std::uint32_t CRVDevice::DeviceWaitMs(std::uint32_t ms) {
    static const std::uint32_t scale = [] {
        const char* text = std::getenv("VELARV_WAIT_SCALE");
        const long value = text ? std::strtol(text, nullptr, 10) : 1;
        return value >= 1 && value <= static_cast<long>(kMaxWaitScale)
                   ? static_cast<std::uint32_t>(value)
                   : 1u;
    }();
    if (ms == os::kInfinite || scale == 1)
        return ms;
    return ms >= (os::kInfinite - 1) / scale ? os::kInfinite - 1 : ms * scale;
}

std::uint32_t CRVDevice::TransferWaitMs() const {
    return DeviceWaitMs(m_eDeliverable == Deliverable::Driver ? kDriverTransferWaitMs
                                                              : kUpdateToolTransferWaitMs);
}

// The copy is taken under the lock, so the caller holds a port that a concurrent close cannot
// free.
std::shared_ptr<os::DevicePort> CRVDevice::Port() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hPort;
}

std::shared_ptr<os::Event> CRVDevice::DataEvent() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_hDataEvent;
}

bool CRVDevice::IsOpen() const {
    std::shared_ptr<os::DevicePort> port = Port();
    return port && port->IsOpen();
}

bool CRVDevice::IsUsable() const {
    return IsOpen() && !IsRemoved();
}

bool CRVDevice::HasDataEvent() const {
    return DataEvent() != nullptr;
}

// kNoHandle when no data event is held.
os::NativeHandle CRVDevice::DataEventHandle() const {
    std::shared_ptr<os::Event> event = DataEvent();
    return event ? event->Handle() : os::kNoHandle;
}

// False at once when no data event is held; the wait itself is scaled.
bool CRVDevice::WaitDataEvent(std::uint32_t ms) {
    std::shared_ptr<os::Event> event = DataEvent();
    return event && event->Wait(DeviceWaitMs(ms));
}

void CRVDevice::SetRemovedHandler(std::function<void()> handler) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_removedHandler = std::move(handler);
}

// Tries the generation-2 interface class first, and only the update tool falls back to generation
// 1; both opens are overlapped and write-through. The port and its generation are stored under the
// lock only after an open worked, so a failed open leaves m_hPort as it was.
bool CRVDevice::OpenPort(std::uint32_t typeMask, std::uint8_t port) {
    std::uint32_t flags = os::kFileFlagWriteThrough | os::kFileFlagOverlapped;
    SetGuid(os::kGuidInterfaceGen2);
    std::unique_ptr<os::DevicePort> opened = OpenOnPort(typeMask, port, flags);
    bool generation2 = opened != nullptr;
    if (!opened && m_eDeliverable == Deliverable::UpdateTool) {
        // Kept because the generation-1 attempt overwrites m_dwLastOpenError.
        const std::uint32_t generation2Error = m_dwLastOpenError;
        SetGuid(os::kGuidInterfaceGen1);
        opened = OpenOnPort(typeMask, port, flags);
        // The device found in the first class is the one that tells why.
        if (!opened && m_dwLastOpenError == os::kErrorFileNotFound)
            m_dwLastOpenError = generation2Error;
    }
    if (!opened) {
        if (m_eDeliverable == Deliverable::UpdateTool &&
            m_dwLastOpenError == os::kErrorSharingViolation)
            TracePrintf("!!! open failed: the device is in use by another program");
        return false;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    m_hPort = std::move(opened);
    m_bGeneration2 = generation2;
    return true;
}

// Hands the new event's handle to the driver with the register-data-event control: overlapped with
// a scaled wait for the driver deliverable, a plain call for the others. The result is true only
// when the driver accepted it, but non-driver deliverables keep the event even then, so
// HasDataEvent can be true after a false result.
bool CRVDevice::RegisterDataEvent() {
    // The earlier event is unregistered before it goes, also when the new one fails.
    CloseDataEvent();
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port)
        return false;
    std::shared_ptr<os::Event> event = NewEvent(os::Event::Mode::AutoReset);
    if (!event)
        return false;

    os::EventHandleInput input(event->Handle());
    std::uint32_t returned = 0;
    std::uint32_t error;
    if (m_eDeliverable == Deliverable::Driver) {
        os::Event completion(os::Event::Mode::ManualReset);
        error = port->IoControlOverlapped(os::kIoctlRegisterDataEvent, input.bytes, input.length,
                                          nullptr, 0, &returned, completion,
                                          DeviceWaitMs(kRegistrationWaitMs));
    } else {
        error = port->IoControl(os::kIoctlRegisterDataEvent, input.bytes, input.length, nullptr, 0,
                                &returned);
    }
    // The update tool keeps its event whatever the driver said.
    if (error != os::kErrorSuccess && m_eDeliverable == Deliverable::Driver)
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    m_hDataEvent = std::move(event);
    return error == os::kErrorSuccess;
}

// The registration result is ignored. The update tool registers only on a generation-2 port, so
// with a generation-1 device WaitDataEvent returns at once and reads proceed without waiting.
bool CRVDevice::Open(std::uint32_t typeMask, std::uint8_t port) {
    if (m_eDeliverable == Deliverable::UpdateTool) {
        TracePrintf("...open...");
        TracePrintf("...open interface...");
    }
    if (!OpenPort(typeMask, port))
        return false;
    if (m_eDeliverable != Deliverable::UpdateTool || m_bGeneration2)
        RegisterDataEvent();
    return true;
}

// Uses generation 2 only and no overlapped flag. Unlike the other Open, it fails when the data
// event cannot be registered, though the port then stays open.
bool CRVDevice::Open(std::uint32_t productId, std::string_view serialText) {
    SetGuid(os::kGuidInterfaceGen2);
    std::unique_ptr<os::DevicePort> opened =
        OpenByIdAndSerial(productId, std::string(serialText).c_str(), os::kFileFlagWriteThrough);
    if (!opened)
        return false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hPort = std::move(opened);
        m_bGeneration2 = true;
    }
    return RegisterDataEvent();
}

void CRVDevice::CloseDataEvent() {
    std::shared_ptr<os::Event> event;
    std::shared_ptr<os::DevicePort> port;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Taking the event out under the lock means no other caller can see it past this point.
        m_hDataEvent.swap(event);
        port = m_hPort;
    }
    // The driver may signal a registered event at any time: it is unregistered (or its port
    // closed) before the event is destroyed, so a signal never reaches a reused handle.
    if (!event || !port || !port->IsOpen())
        return;
    std::uint32_t returned = 0;
    std::uint32_t error;
    // Pass-thru sends the control with a null input of length 4; the others send an empty handle
    // input, overlapped with a scaled wait.
    if (m_eDeliverable == Deliverable::PassThru) {
        error = port->IoControl(os::kIoctlRegisterDataEvent, nullptr, 4, nullptr, 0, &returned);
    } else {
        os::EventHandleInput none;
        os::Event completion(os::Event::Mode::ManualReset);
        error =
            port->IoControlOverlapped(os::kIoctlRegisterDataEvent, none.bytes, none.length, nullptr,
                                      0, &returned, completion, DeviceWaitMs(kRegistrationWaitMs));
    }
    // Still registered as far as we know: it stays until the port is closed.
    if (error != os::kErrorSuccess) {
        std::lock_guard<std::mutex> guard(m_lock);
        // Retired events stay alive until ClosePort drops them after the port is closed.
        m_retiredEvents.push_back(std::move(event));
    }
}

// Only these references go; with the write or read event gone, WriteBlock or ReadBlock switch to
// plain transfers.
void CRVDevice::CloseCompletionEvents() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_hReadEvent.reset();
    m_hWriteEvent.reset();
}

// The port is taken under the lock but closed outside it, so a close that waits on cancelled
// transfers does not hold m_lock.
void CRVDevice::ClosePort() {
    std::shared_ptr<os::DevicePort> port;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_hPort.swap(port);
    }
    // A transfer pending on another thread is cancelled by the close and fails; that thread
    // still holds the port, so nothing is freed under it.
    if (port)
        port->Close();
    // retired is declared before the guard, so it is destroyed after the lock is released, freeing
    // the events outside m_lock and only after the port was closed.
    std::vector<std::shared_ptr<os::Event>> retired;
    std::lock_guard<std::mutex> guard(m_lock);
    m_retiredEvents.swap(retired);
}

// Pass-thru unregisters before it closes. The others close first, so CloseDataEvent finds no port
// and drops the event without a control call.
void CRVDevice::Close() {
    switch (m_eDeliverable) {
    case Deliverable::PassThru:
        // Unregisters the data event, then closes.
        CloseDataEvent();
        ClosePort();
        break;
    case Deliverable::UpdateTool:
        TracePrintf("...close interface...");
        // The port first: closing it ends the registration of the data event.
        ClosePort();
        CloseDataEvent();
        CloseCompletionEvents();
        break;
    case Deliverable::Driver:
        ClosePort();
        CloseDataEvent();
        CloseCompletionEvents();
        break;
    }
}

// The update tool uses auto-reset events and the others manual-reset. Both results are stored even
// if one failed, and the result is true only when both exist.
bool CRVDevice::CreateEvents() {
    os::Event::Mode mode = os::Event::Mode::ManualReset;
    if (m_eDeliverable == Deliverable::UpdateTool) {
        TracePrintf("Create events");
        mode = os::Event::Mode::AutoReset;
    }
    std::shared_ptr<os::Event> readEvent = NewEvent(mode);
    std::shared_ptr<os::Event> writeEvent = NewEvent(mode);
    std::lock_guard<std::mutex> guard(m_lock);
    m_hReadEvent = std::move(readEvent);
    m_hWriteEvent = std::move(writeEvent);
    return m_hReadEvent && m_hWriteEvent;
}

// A failed creation gives null, so a non-null event is always valid.
std::shared_ptr<os::Event> CRVDevice::NewEvent(os::Event::Mode mode) {
    auto event = std::make_shared<os::Event>(mode);
    return event->IsValid() ? event : nullptr;
}

// Only access-denied counts as removal, and pass-thru never checks. The driver path goes through
// MarkRemoved and its handler; the update tool marks the flag, traces and closes without calling
// the handler. The compare-exchange lets one caller win when several threads see the error.
void CRVDevice::RemovalCheck(std::uint32_t error) {
    if (error != os::kErrorAccessDenied || m_eDeliverable == Deliverable::PassThru)
        return;
    if (m_eDeliverable == Deliverable::Driver) {
        MarkRemoved();
        return;
    }
    std::uint32_t clear = 0;
    if (!m_nRemoved.compare_exchange_strong(clear, 1))
        return; // already known: nothing more happens
    TracePrintf("### device removed !!!");
    Close();
}

// The handler is copied under the lock and called outside it, so it may call methods that take
// m_lock.
void CRVDevice::MarkRemoved() {
    std::uint32_t clear = 0;
    if (!m_nRemoved.compare_exchange_strong(clear, 1))
        return; // already known: nothing more happens
    std::function<void()> handler;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        handler = m_removedHandler;
    }
    if (handler)
        handler();
}

// For the update tool the frame's first byte gives the length and the argument is ignored.
bool CRVDevice::WriteBlock(const std::uint8_t* frame, std::uint32_t length) {
    if (m_eDeliverable == Deliverable::UpdateTool)
        length = frame[0];
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port || !port->IsOpen())
        return false;
    std::uint32_t written = 0;

    // Pass-thru writes plainly, with no removal check, trace or error handling.
    if (m_eDeliverable == Deliverable::PassThru)
        return port->Write(frame, length, &written) == os::kErrorSuccess;

    if (IsRemoved())
        return false;
    if (m_eDeliverable == Deliverable::Driver)
        TraceLine("Send");

    // The completion events made at open mark the overlapped transfers; the port waits on
    // an event of its own where it needs one.
    bool overlapped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        overlapped = m_hWriteEvent != nullptr;
    }
    std::uint32_t error = os::kErrorSuccess;
    if (overlapped) {
        error = port->WriteWithin(frame, length, TransferWaitMs(), &written);
    } else {
        if (m_eDeliverable == Deliverable::UpdateTool)
            TracePrintf("Write not overlapped!");
        if (!IsRemoved())
            error = port->Write(frame, length, &written);
    }
    if (error != os::kErrorSuccess) {
        // A partial write keeps the count the port reported for the trace; any other error counts
        // nothing as written, and access-denied may mark the device removed.
        written = error == os::kStatusWritePartial ? written : 0;
        RemovalCheck(error);
    }

    // Success means every byte went out; the trace shows the whole frame either way.
    const bool whole = written == length;
    const char* label = whole ? "tx:" : "error - tx:";
    if (m_eDeliverable == Deliverable::Driver) {
        TraceBytes(label, frame, length, "", true);
        if (!whole)
            TraceHex("-- #WrittenBytes: ", written, "");
    } else {
        TraceBytes(label, frame, length, "");
        TraceFlush();
    }
    return whole;
}

// Returns the bytes received, or 0 for a zero size, a removal, a closed port or any error, and an
// error is checked for removal. Pass-thru returns early without that check, and only the update
// tool traces what arrived.
std::uint32_t CRVDevice::ReadBlock(std::uint8_t* buffer, std::uint32_t size) {
    if (size == 0 || IsRemoved())
        return 0;
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port || !port->IsOpen())
        return 0;
    std::uint32_t received = 0;

    if (m_eDeliverable == Deliverable::PassThru)
        return port->Read(buffer, size, &received) == os::kErrorSuccess ? received : 0;

    bool overlapped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        overlapped = m_hReadEvent != nullptr;
    }
    std::uint32_t error =
        overlapped ? port->ReadWithin(buffer, size, TransferWaitMs(), &received)
                   : port->Read(buffer, size, &received);
    if (error != os::kErrorSuccess) {
        received = 0;
        RemovalCheck(error);
    }
    if (m_eDeliverable == Deliverable::UpdateTool && received > 0)
        TraceBytes("rx:", buffer, received, "");
    return received;
}

std::uint32_t CRVDevice::WaitAndRead(std::uint8_t* buffer, std::uint32_t size) {
    // The wait's result is ignored, so the read follows after a timeout too.
    WaitDataEvent(kWaitAndReadMs);
    return ReadBlock(buffer, size);
}

// Zeroes the answer up to maxLength, or up to expected when maxLength is 0, then waits once for
// the data event and reads at most twice. It is true once expected bytes arrived; an empty first
// read, a removal or a short second read gives false. Example: expected 8 and a first read of 5
// traces "Rx: 5/8", and the second read asks for limit - 5 more.
bool CRVDevice::SendAndReceive(const std::uint8_t* frame, std::uint8_t* answer,
                               std::uint8_t expected, std::uint8_t maxLength) {
    if (!WriteBlock(frame))
        return false;
    const std::uint32_t limit = maxLength != 0 ? maxLength : expected;
    std::memset(answer, 0, limit);
    WaitDataEvent(kSendAndReceiveWaitMs);

    std::uint32_t received = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        received += ReadBlock(answer + received, limit - received);
        if (received >= expected)
            return true;
        if (IsRemoved() || received == 0)
            return false;
        if (attempt == 0)
            TracePrintf("Rx: %d/%d", static_cast<int>(received), static_cast<int>(expected));
    }
    return false;
}

// Drains pending input in kClearBlockSize reads into m_scratch until one returns nothing, tracing
// how many it took, or gives up after kClearMaxReads.
void CRVDevice::ClearInterface() {
    for (std::uint32_t reads = 0; reads < kClearMaxReads; ++reads) {
        if (ReadBlock(m_scratch, kClearBlockSize) == 0) {
            TraceHex(" .. clear interface ready ", reads, "");
            return;
        }
    }
    TraceLine(" .. clear interface TIMEOUT !!");
}

bool CRVDevice::SetEventSignalling(bool on) {
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port)
        return false;
    // Sent as a 32-bit 1 or 0; false without a port or when the control fails.
    std::uint32_t value = on ? 1 : 0;
    std::uint32_t returned = 0;
    return port->IoControl(os::kIoctlEventSignalling, &value, sizeof value, nullptr, 0,
                           &returned) == os::kErrorSuccess;
}

// Reacts only to a remove-complete notice whose handle-type record names this device's open port,
// and every path returns 1. Header and handle are copied out with memcpy, so no alignment of the
// record is assumed.
std::uint32_t CRVDevice::OnHandleNotification(std::uint32_t eventCode, const void* record,
                                              CTrayNotify* notify) {
    if (eventCode != os::kDbtDeviceRemoveComplete || !record)
        return 1;
    os::DevBroadcastHdr header;
    std::memcpy(&header, record, sizeof header);
    if (header.dbch_devicetype != os::kDbtDevTypHandle)
        return 1;
    std::shared_ptr<os::DevicePort> port = Port();
    if (!port || !port->IsOpen())
        return 1;
    constexpr std::size_t handleAt = offsetof(os::DevBroadcastHandle, dbch_handle);
    // The record's own size must reach past the handle field, or the handle is not read.
    if (header.dbch_size < handleAt + sizeof(os::NativeHandle))
        return 1;
    os::NativeHandle handle;
    std::memcpy(&handle, static_cast<const std::uint8_t*>(record) + handleAt, sizeof handle);
    if (handle != port->NotifyHandle())
        return 1; // another device's handle
    ClosePort();
    // The receive thread may not have seen the removal yet, and with the port closed it never
    // will; without this the host would never get its "device removed" record.
    MarkRemoved();
    if (notify) {
        notify->Show(0);
        notify->Destroy();
    }
    return 1;
}
