// The connection record: port, event, notifier, settings; the transfers of the exports and
// the removal handling.
#include "comm.h"

#include "os/lifetime.h"

#include "annalist.h"
#include "os/registry.h"
#include "os/thread.h"
#include "os/time.h"

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void PTrace(const char* format, ...) {
    char text[2048];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    GTRACE.SetModuleFilter(0x20000);
    GTRACE.SetModuleTab(1);
    GTRACE.SetModulePrefix(const_cast<char*>("J2534: "));
    GTRACE.TraceIt("%s", text);
}

std::string FormatText(const char* format, ...) {
    char text[1024];
    std::va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

namespace {

// A standard decimal conversion (leading blanks, a sign, the digits), kept within int.
int DecimalValue(const char* text) {
    const long long value = std::strtoll(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

std::string SerialText(int value) {
    return FormatText("%06d", value);
}

// Registry strings are read into 260-byte buffers: a longer value does not fit.
constexpr std::size_t kValueBytes = 260;

} // namespace

CComm::CComm() : m_pEvent(std::make_unique<os::Event>(os::Event::Mode::AutoReset)) {}

CComm::~CComm() {
    try {
        Close();
    } catch (...) {
    }
}

std::shared_ptr<os::DevicePort> CComm::PortRef() const {
    std::lock_guard<std::mutex> guard(m_portLock);
    return m_hPort;
}

std::shared_ptr<CTrayNotify> CComm::NotifierRef() const {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    return m_pNotify;
}

bool CComm::IsPortOpen() const {
    return PortRef() != nullptr;
}

bool CComm::HasNotifier() const {
    return NotifierRef() != nullptr;
}

std::string CComm::GetSerial() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_strSerial;
}

std::uint32_t CComm::GetDeviceId() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_nDeviceId;
}

bool CComm::IsSerialFromRegistry() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_bSerialFromRegistry != 0;
}

bool CComm::IsReloadFirmware() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_bReloadFirmware != 0;
}

std::string CComm::GetFirmwarePath() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_strFirmwarePath;
}

std::string CComm::GetBC() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_strBC;
}

std::string CComm::GetFirmwareFileVersion() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    return m_strFirmwareFileVersion;
}

os::NativeHandle CComm::GetEvent() const {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    if (m_pNamedEvent)
        return m_pNamedEvent->Handle();
    return m_pEvent ? m_pEvent->Handle() : os::kNoHandle;
}

bool CComm::WaitEvent(std::uint32_t ms) {
    std::unique_lock<std::mutex> guard(m_settingsLock);
    os::Event* own = m_pEvent.get();
    os::NamedEvent* named = m_pNamedEvent.get();
    guard.unlock();
    if (named != nullptr)
        return named->Wait(ms);
    return own != nullptr && own->Wait(ms);
}

void CComm::SetSerial(const char* serial) {
    std::lock_guard<std::mutex> guard(m_settingsLock);
    if (serial != nullptr && *serial != '\0') {
        m_strSerial = SerialText(DecimalValue(serial));
        m_bSerialFromRegistry = 0;
    } else {
        m_bSerialFromRegistry = 1;
    }
}

void CComm::RetrieveRegistryInfo(const char* key) {
    const std::string path = key != nullptr ? key : "";
    // An empty path would name HKEY_LOCAL_MACHINE itself.
    std::optional<os::RegistryKey> root;
    if (!path.empty())
        root = os::RegistryKey::OpenLocalMachine(path);
    if (!root)
        COMM_RAISE(ERR_REGISTRY_KEY, "RetrieveRegistryInfo() --> RegOpenKeyEx() failed", path);
    std::optional<os::RegistryKey> parameter = root->OpenSubKey("Parameter");
    if (!parameter)
        COMM_RAISE(ERR_REGISTRY_KEY, "RegQueryValueEx() --> RegOpenKeyEx() failed", "Parameter");

    std::lock_guard<std::mutex> guard(m_settingsLock);
    if (m_bSerialFromRegistry) {
        // The type is not looked at: the value's bytes are read as a text, up to the first
        // zero byte, as a string read into the 260-character buffer gives them. A value too
        // long for that buffer cannot be read and leaves the serial as it was.
        std::optional<std::vector<std::uint8_t>> bytes = root->ReadBytes("DeviceId");
        if (!bytes) {
            m_strSerial = "000000";
        } else if (bytes->size() <= kValueBytes) {
            const std::string text(bytes->begin(), std::find(bytes->begin(), bytes->end(), 0));
            if (text.size() < kValueBytes)
                m_strSerial = SerialText(DecimalValue(text.c_str()));
        }
    }

    std::optional<std::string> firmware = parameter->ReadString("Firmware");
    if (!firmware || firmware->size() >= kValueBytes)
        COMM_RAISE(ERR_REGISTRY_VALUE, "RegQueryValueEx() --> RegQueryValueEx() failed",
                   "Firmware");
    m_strFirmwarePath = *firmware;

    std::optional<std::uint32_t> reload = parameter->ReadDword("ReloadFirmware");
    m_bReloadFirmware = reload && *reload == 1 ? 1 : 0;

    std::optional<std::string> bc = parameter->ReadString("BC");
    if (!bc || bc->size() >= kValueBytes)
        COMM_RAISE(ERR_REGISTRY_VALUE, "RegQueryValueEx() --> RegQueryValueEx() failed", "BC");
    m_strBC = *bc;

    std::optional<std::uint32_t> device = parameter->ReadDword("USB Device");
    m_nDeviceId = device ? *device : 0;
}

int CComm::TestDriver() {
    std::shared_ptr<os::DevicePort> port = PortRef();
    std::uint32_t returned = 0;
    if (port &&
        port->IoControl(os::kIoctlPresent, nullptr, 0, nullptr, 0, &returned) == os::kErrorSuccess)
        return 1;
    if (port && port->IoControl(os::kIoctlPresentGen1, nullptr, 0, nullptr, 0, &returned) ==
                    os::kErrorSuccess)
        return 1;
    PTrace("TestDriver: Device not present\n");
    if (const auto& hook = AbsentHook())
        hook(*this);
    return 0;
}

void CComm::Close() {
    std::lock_guard<std::recursive_mutex> guard(m_lock);

    std::shared_ptr<os::DevicePort> port;
    {
        std::lock_guard<std::mutex> portGuard(m_portLock);
        port.swap(m_hPort);
    }
    if (port) {
        std::uint32_t returned = 0;
        if (m_nDriverGeneration == 2) {
            std::uint32_t none = 0;
            port->IoControl(os::kIoctlRegisterDataEvent, &none, sizeof none, nullptr, 0, &returned);
        } else {
            port->IoControl(os::kIoctlRegisterDataEventGen1, nullptr, 4, nullptr, 0, &returned);
        }
        const std::uint32_t error = port->Close();
        if (error != os::kErrorSuccess) {
            PTrace("CloseHandle() failed, driver instance not closed --> GetLastError() --> "
                   "0x%08X",
                   error);
            std::lock_guard<std::mutex> portGuard(m_portLock);
            if (!m_hPort)
                m_hPort = std::move(port);
        }
    }

    // Taken away and its icon removed in one step under the call lock: a removal handler or
    // balloon that looked the notifier up before finds it gone and shows nothing.
    std::shared_ptr<CTrayNotify> notifier;
    {
        std::lock_guard<std::mutex> callGuard(m_notifyCallLock);
        {
            std::lock_guard<std::mutex> notifyGuard(m_notifyLock);
            notifier.swap(m_pNotify);
        }
        if (notifier)
            notifier->Show(0);
    }
    if (notifier)
        notifier->Destroy();
    m_bStarted.store(0);
}

std::uint32_t CComm::Write(const void* data, std::uint32_t count) {
    if (!IsStarted() || data == nullptr || count == 0)
        return 0;
    std::shared_ptr<os::DevicePort> port = PortRef();
    if (!port)
        return 0;
    std::uint32_t written = 0;
    const std::uint32_t error = port->Write(data, count, &written);
    if (error == os::kErrorSuccess)
        return written;
    if (error == os::kStatusWritePartial) {
        os::EventRef(GetEvent()).Set();
        return written;
    }
    PTrace("PLayerWrite() failed --> GetLastError(): 0x%08X\n", error);
    return 0;
}

std::uint32_t CComm::Read(void* buffer, std::uint32_t size) {
    if (!IsStarted() || buffer == nullptr || size == 0)
        return 0;
    std::shared_ptr<os::DevicePort> port = PortRef();
    if (!port)
        return 0;
    std::uint32_t read = 0;
    const std::uint32_t error = port->Read(buffer, size, &read);
    if (error == os::kErrorSuccess)
        return read;
    // Closed under this read by Close or the removal handling on another thread: that thread
    // has dealt with the connection already.
    if (PortRef() != port)
        return 0;
    if (TestDriver() == 0)
        Close();
    PTrace("PLayerRead() failed --> GetLastError(): 0x%08X\n", error);
    return 0;
}

void CComm::CopyHwSwInfo(std::uint8_t* record) {
    {
        std::lock_guard<std::mutex> guard(m_settingsLock);
        std::memcpy(record, m_abHwSwInfo, HWSWINFO_SIZE);
    }
    std::uint32_t serial = 0;
    std::uint32_t date = 0;
    std::memcpy(&serial, record + 4, 4);
    std::memcpy(&date, record + 54, 4);
    char model[17] = {};
    char maker[17] = {};
    std::memcpy(model, record + 22, 16);
    std::memcpy(maker, record + 38, 16);
    PTrace("-->Serialnr :%lu Prod.Date : %04lu\n", static_cast<unsigned long>(serial),
           static_cast<unsigned long>(date));
    PTrace("-->%s %s\n\n", model, maker);
}

int CComm::ShowBalloon(const char* text, const char* title, std::uint32_t flags) {
    {
        std::lock_guard<std::mutex> callGuard(m_notifyCallLock);
        if (std::shared_ptr<CTrayNotify> notifier = NotifierRef()) {
            notifier->SetBalloon(text != nullptr ? text : "", title != nullptr ? title : "", flags,
                                 10000);
            notifier->Show(2);
        }
    }
    os::Sleep(10000);
    return 1;
}

void CComm::HandleRemoved() {
    {
        // Looked up under the call lock: a notifier that Close has taken away stays hidden.
        std::lock_guard<std::mutex> callGuard(m_notifyCallLock);
        if (std::shared_ptr<CTrayNotify> notifier = NotifierRef()) {
            if (const auto& hook = RemovalHook())
                hook();
            notifier->Show(2);
        }
    }
    std::shared_ptr<os::DevicePort> port;
    {
        std::lock_guard<std::mutex> portGuard(m_portLock);
        port.swap(m_hPort);
    }
    if (port)
        port->Close();
}

std::function<void()>& CComm::RemovalHook() {
    static std::function<void()> hook;
    return hook;
}

void CComm::SetRemovalHook(std::function<void()> hook) {
    RemovalHook() = std::move(hook);
}

std::function<void(CComm&)>& CComm::AbsentHook() {
    static std::function<void(CComm&)> hook;
    return hook;
}

void CComm::SetAbsentHook(std::function<void(CComm&)> hook) {
    AbsentHook() = std::move(hook);
}

void CComm::ResetNotifier(std::shared_ptr<CTrayNotify> notifier) {
    std::lock_guard<std::mutex> guard(m_notifyLock);
    m_pNotify = std::move(notifier);
}

// ---- The connection list ----

CCommList::~CCommList() {
    Clear();
}

void CCommList::Clear() {
    std::shared_ptr<CComm> head;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        head.swap(m_pHead);
    }
    // Closed outside the list lock: a notifier thread in OnDeviceChange may be waiting for it,
    // and closing waits for that thread.
    while (head) {
        std::shared_ptr<CComm> next = std::move(head->m_pNext);
        head->Close();
        head = std::move(next);
    }
}

std::shared_ptr<CComm> CCommList::Add(std::uint32_t* id) {
    std::shared_ptr<CComm> record;
    try {
        record = std::make_shared<CComm>();
    } catch (...) {
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(m_lock);
    std::uint32_t identifier = 0;
    if (!m_pHead) {
        identifier = 1;
        m_pHead = record;
    } else if (m_pHead->m_nId > 1) {
        identifier = 1;
        record->m_pNext = m_pHead;
        m_pHead = record;
    } else {
        CComm* at = m_pHead.get();
        while (at->m_pNext && at->m_pNext->m_nId <= at->m_nId + 1)
            at = at->m_pNext.get();
        identifier = at->m_nId + 1;
        if (identifier != 0) {
            record->m_pNext = at->m_pNext;
            at->m_pNext = record;
        }
    }
    if (id != nullptr)
        *id = identifier;
    if (identifier == 0)
        return nullptr;
    record->m_nId = identifier;
    return record;
}

int CCommList::Remove(std::uint32_t id) {
    return Unlink([id](const CComm& at) { return at.m_nId == id; });
}

int CCommList::Remove(const std::shared_ptr<CComm>& comm) {
    return Unlink([&comm](const CComm& at) { return &at == comm.get(); });
}

template <typename Match> int CCommList::Unlink(Match match) {
    std::shared_ptr<CComm> removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_pHead && match(*m_pHead)) {
            removed = m_pHead;
            m_pHead = removed->m_pNext;
        } else {
            for (CComm* at = m_pHead.get(); at && at->m_pNext; at = at->m_pNext.get()) {
                if (match(*at->m_pNext)) {
                    removed = at->m_pNext;
                    at->m_pNext = removed->m_pNext;
                    break;
                }
            }
        }
        if (removed)
            removed->m_pNext.reset();
    }
    // Deleted here, outside the lock, unless a call on another thread still uses it.
    return removed ? 1 : 0;
}

// The walk copies no reference; only the match is copied, under the lock, so it stays alive
// for the caller whatever Remove does next.
std::shared_ptr<CComm> CCommList::Find(std::uint32_t id) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::shared_ptr<CComm>* at = &m_pHead; *at; at = &(*at)->m_pNext)
        if ((*at)->m_nId == id)
            return *at;
    return nullptr;
}

std::shared_ptr<CComm> CCommList::FindBySerial(const std::string& serial) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const std::shared_ptr<CComm>* at = &m_pHead; *at; at = &(*at)->m_pNext)
        if ((*at)->GetSerial() == serial)
            return *at;
    return nullptr;
}

int CCommList::CollectSerials(std::vector<std::string>& serials) const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (CComm* at = m_pHead.get(); at; at = at->m_pNext.get())
        serials.push_back(at->GetSerial());
    return m_pHead ? 1 : 0;
}

std::vector<std::uint32_t> CCommList::Identifiers() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::uint32_t> ids;
    for (CComm* at = m_pHead.get(); at; at = at->m_pNext.get())
        ids.push_back(at->m_nId);
    return ids;
}

CCommList& CommList() {
    // Torn down at an unload (no connection has a thread then); left to the system at process
    // exit, where closing would wait for answers and locks that never come.
    static os::ModuleObject<CCommList> list;
    return *list;
}

// ---- Device changes ----

std::uint32_t OnDeviceChange(std::uint32_t eventCode, const void* record) {
    if (eventCode == os::kDbtDevNodesChanged) {
        std::vector<std::string> serials;
        CommList().CollectSerials(serials);
        for (const std::string& serial : serials) {
            std::shared_ptr<CComm> comm = CommList().FindBySerial(serial);
            // Only started connections. One still in its bring-up (on another thread) has no
            // port yet, which says nothing about its device, and the port the bring-up opens
            // after this check would be closed as the absent device's; a device that goes away
            // during the bring-up fails the bring-up itself. A failed bring-up leaves neither
            // port nor notifier, so there is nothing to handle either.
            if (comm && comm->IsStarted() && comm->TestDriver() == 0)
                comm->HandleRemoved();
        }
        return 1;
    }
    if (eventCode != os::kDbtDeviceRemoveComplete || record == nullptr)
        return 1;
    std::uint32_t type = 0;
    std::memcpy(&type, static_cast<const std::uint8_t*>(record) + 4, sizeof type);
    switch (type) {
    case os::kDbtDevTypOem:
        PTrace("DBT_DEVTYP_OEM\n");
        break;
    case os::kDbtDevTypVolume:
        PTrace("DBT_DEVTYP_VOLUME\n");
        break;
    case os::kDbtDevTypPort:
        PTrace("DBT_DEVTYP_PORT\n");
        break;
    case os::kDbtDevTypDeviceInterface: {
        PTrace("DBT_DEVTYP_DEVICEINTERFACE\n");
        const char* name = static_cast<const char*>(record) + 28;
        const std::size_t length = std::strlen(name);
        std::string serial;
        for (std::size_t i = 26; i < length && name[i] >= '0' && name[i] <= '9'; ++i)
            serial += name[i];
        if (std::shared_ptr<CComm> comm = CommList().FindBySerial(serial))
            comm->HandleRemoved();
        break;
    }
    case os::kDbtDevTypHandle:
        PTrace("DBT_DEVTYP_HANDLE\n");
        break;
    default:
        break;
    }
    return 1;
}
