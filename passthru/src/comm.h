// Connections of the PassThru layer: the connection record CComm, its error object, the
// library-wide connection list and the version value used by the bring-up.
//
// Threads: the exports run on any thread of the PassThru library, OnDeviceChange on a
// notifier thread. A connection is shared (std::shared_ptr): a call that looked it up keeps
// it alive even when another thread ends it meanwhile. The port is a shared port object
// swapped under the connection's port lock; Write, Read and the removal handling each work
// on their own reference, so a close on one thread makes the transfers of the others fail
// (a blocked Read ends) but never frees or reuses what they use.
#pragma once

#include "devlink/rv_flash.h"
#include "devlink/tray_notify.h"
#include "devlink/usb_device.h"
#include "os/device_bus.h"
#include "llusbrv/llusbrv.h"
#include "os/event.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Error codes of the layer (Init's results).
inline constexpr std::int32_t ERR_REGISTRY_KEY = -1;
inline constexpr std::int32_t ERR_REGISTRY_VALUE = -2;
inline constexpr std::int32_t ERR_DEVICE = -4;
inline constexpr std::int32_t ERR_FIRMWARE = -17;
inline constexpr std::int32_t ERR_OBJECT = -18;

inline constexpr std::uint16_t FWCODE_PASSTHRU = 0x0105;
inline constexpr std::uint16_t FWCODE_BOOTLOADER = 0x01FE;
inline constexpr std::size_t HWSWINFO_SIZE = 62;
// The record that GetHwSwInfo hands out: what the header promises, its last field inside.
static_assert(HWSWINFO_SIZE == LLUSBRV_HWSWINFO_SIZE);
static_assert(LLUSBRV_HWSWINFO_FIRMWARE_VERSION + 2 == LLUSBRV_HWSWINFO_SIZE);
inline constexpr std::uint32_t OCCUPIED_TX_BUFFER = 4224;

// Resource ids of the layer.
enum : std::uint16_t {
    IDS_DEVICE_REMOVED = 1,
    IDS_ERROR_TITLE_VELA = 2,
    IDS_ERROR_TITLE_RURODE = 3,
    IDS_SERIAL_NUMBER = 5,
    IDI_TRAY = 2002,
};
// The text of a string resource of this library.
std::string LoadResString(std::uint16_t id);

// The layer's traces: module filter, tab and prefix on the global trace object, then the
// text.
void PTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));

class CErrorException {
public:
    CErrorException(std::int32_t code, std::string message, std::string detail, const char* file,
                    int line)
        : m_nCode(code), m_strMessage(std::move(message)), m_strDetail(std::move(detail)),
          m_strFile(file), m_nLine(line) {}

    std::int32_t m_nCode;
    std::string m_strMessage;
    std::string m_strDetail;
    std::string m_strFile;
    int m_nLine;
};

// Raise from the connection code: file ".\Comm" and the line of the raise.
#define COMM_RAISE(code, message, detail)                                                          \
    throw CErrorException((code), (message), (detail), ".\\Comm", __LINE__)

std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));

class CFWVersion {
public:
    CFWVersion() = default;
    void Parse(const char* text);
    int Compare(const CFWVersion& other) const;
    int IsDifferent(const CFWVersion& other) const { return Compare(other) != 0 ? 1 : 0; }

    std::uint32_t m_nMajor = 0;
    std::uint32_t m_nMinor = 0;
    std::string m_strSuffix;
    std::string m_strText = "0.00";
};

class CCommList;

class CComm {
public:
    CComm();
    ~CComm();
    CComm(const CComm&) = delete;
    CComm& operator=(const CComm&) = delete;

    std::uint32_t GetId() const { return m_nId; }

    void SetSerial(const char* serial);
    // Settings under HKEY_LOCAL_MACHINE\key and its "Parameter" subkey; raises.
    void RetrieveRegistryInfo(const char* key);
    // The bring-up; raises.
    void StartCommunication();
    void Close();
    int TestDriver();

    // The exports' work on a looked-up connection.
    std::uint32_t Write(const void* data, std::uint32_t count);
    std::uint32_t Read(void* buffer, std::uint32_t size);
    os::NativeHandle GetEvent() const;
    void CopyHwSwInfo(std::uint8_t* record);
    int ShowBalloon(const char* text, const char* title, std::uint32_t flags);
    std::string GetFirmwareFileVersion() const;
    // Waits for the connection's event (its own, or the driver's named event).
    bool WaitEvent(std::uint32_t ms);

    // Removal handling of OnDeviceChange: the prepared balloon, then the port closed.
    void HandleRemoved();
    // Test hook: runs in the removal handling between the notifier's lookup and its use.
    static void SetRemovalHook(std::function<void()> hook);
    // Test hook: runs when TestDriver has found the device absent, before it returns.
    static void SetAbsentHook(std::function<void(CComm&)> hook);
    static std::function<void(CComm&)>& AbsentHook();

    // State seen by OnDeviceChange and the tests.
    std::string GetSerial() const;
    std::uint32_t GetDeviceId() const;
    bool IsStarted() const { return m_bStarted.load() != 0; }
    bool IsPortOpen() const;
    int GetDriverGeneration() const { return m_nDriverGeneration; }
    bool HasNotifier() const;
    bool IsSerialFromRegistry() const;
    bool IsReloadFirmware() const;
    std::string GetFirmwarePath() const;
    std::string GetBC() const;

private:
    friend class CCommList;

    void StartCommunicationRun();
    void FailureBalloon(const std::string& modelName, const std::string& text);
    void SetUpNotifier(const std::string& modelName, std::uint32_t deviceId);
    void RegisterEvent(os::DevicePort& port);
    std::shared_ptr<os::DevicePort> PortRef() const;
    std::shared_ptr<CTrayNotify> NotifierRef() const;
    static std::function<void()>& RemovalHook();
    void ResetNotifier(std::shared_ptr<CTrayNotify> notifier);

    // Identifier and chain, owned by the list (under its lock).
    std::uint32_t m_nId = 0;
    std::shared_ptr<CComm> m_pNext;

    int m_nDriverGeneration = 2;
    CUsbDevice m_oPortOpener{Deliverable::PassThru};
    CRVFlash_VelaRV m_oRVDev;

    // Settings and what bring-up stored, under m_settingsLock.
    mutable std::mutex m_settingsLock;
    std::string m_strBC;
    std::uint32_t m_nDeviceId = 0;
    std::string m_strSerial = "000000";
    std::uint32_t m_bSerialFromRegistry = 1;
    std::uint32_t m_bReloadFirmware = 0;
    std::string m_strFirmwarePath;
    std::string m_strFirmwareFileVersion;
    std::uint8_t m_abHwSwInfo[HWSWINFO_SIZE] = {};
    // The connection's own event, or the driver's named event that replaced it.
    std::unique_ptr<os::Event> m_pEvent;
    std::unique_ptr<os::NamedEvent> m_pNamedEvent;

    std::atomic<std::uint32_t> m_bStarted{0};
    // Held by Close (and by the bring-up, which Close must not overlap).
    std::recursive_mutex m_lock;

    // The port and the notifier, swapped under these short locks; never held while waiting.
    // (A call holds its copy of the port, so a concurrent Close or removal never frees it
    // under the call.)
    mutable std::mutex m_portLock;
    std::shared_ptr<os::DevicePort> m_hPort;
    mutable std::mutex m_notifyLock;
    std::shared_ptr<CTrayNotify> m_pNotify;
    // Keeps SetBalloon / Show calls of the export, the removal handling and Close apart.
    std::mutex m_notifyCallLock;
};

class CCommList {
public:
    CCommList() = default;
    virtual ~CCommList();
    CCommList(const CCommList&) = delete;
    CCommList& operator=(const CCommList&) = delete;

    // A new connection with the smallest free identifier (written through `id`), or null.
    std::shared_ptr<CComm> Add(std::uint32_t* id);
    int Remove(std::uint32_t id);
    // Unlinks and deletes this very connection (not whichever one has its identifier now).
    int Remove(const std::shared_ptr<CComm>& comm);
    std::shared_ptr<CComm> Find(std::uint32_t id) const;
    std::shared_ptr<CComm> FindBySerial(const std::string& serial) const;
    int CollectSerials(std::vector<std::string>& serials) const;
    // Identifiers in chain order (tests).
    std::vector<std::uint32_t> Identifiers() const;
    // Ends and deletes every connection (the library's unload; tests).
    void Clear();

private:
    template <typename Match> int Unlink(Match match);

    mutable std::mutex m_lock;
    std::shared_ptr<CComm> m_pHead;
};

// The library's connection list.
CCommList& CommList();

// The device-change callback of every connection's notifier. Always 1.
std::uint32_t OnDeviceChange(std::uint32_t eventCode, const void* record);
