// PLUSBRVAPI: the exports of llusbrv. Each catches everything: no exception leaves the
// library.
#include "llusbrv/llusbrv.h"

#include "comm.h"

#include <cstring>

namespace {

// Two trace lines at most: file, line, code and detail, then the message when it is not empty.
void TraceError(const CErrorException& error) {
    PTrace("%s(%d): error: %X: %s\n", error.m_strFile.c_str(), error.m_nLine,
           static_cast<unsigned>(error.m_nCode), error.m_strDetail.c_str());
    if (!error.m_strMessage.empty())
        PTrace("%s\n", error.m_strMessage.c_str());
}

} // namespace

extern "C" {

// Returns 0 on success. A CErrorException returns its code; any other exception returns
// ERR_OBJECT.
int32_t Init(uint32_t* id, const char* key, const char* serial, uint32_t /*flags*/) {
    try {
        // Without a place for the identifier the connection could never be ended.
        if (id == nullptr)
            throw CErrorException(ERR_OBJECT, "Object instantiation failed!",
                                  "Global CComm object couldn't be initiated!", ".\\PLUSBRVAPI",
                                  __LINE__);
        // A null result from Add is reported like a missing identifier pointer.
        std::shared_ptr<CComm> comm = CommList().Add(id);
        if (!comm)
            throw CErrorException(ERR_OBJECT, "Object instantiation failed!",
                                  "Global CComm object couldn't be initiated!", ".\\PLUSBRVAPI",
                                  __LINE__);
        // The serial and registry settings are set before the start, which reads the serial and
        // the firmware path.
        comm->SetSerial(serial);
        comm->RetrieveRegistryInfo(key);
        comm->StartCommunication();
        return 0;
    } catch (const CErrorException& error) {
        // The trace runs in its own try block, so a failure while tracing cannot replace the error
        // code or leave the library.
        try {
            TraceError(error);
        } catch (...) {
        }
        return error.m_nCode;
    } catch (...) {
        return ERR_OBJECT;
    }
}

// Returns 1 after closing a found connection. It returns 0 for an unknown identifier or any
// exception.
int32_t Deinit(uint32_t id) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        if (!comm)
            return 0;
        comm->Close();
        // The connection found, not the identifier: while this Deinit waited for the close,
        // another one may have ended it and a new Init taken the freed identifier.
        CommList().Remove(comm);
        return 1;
    } catch (...) {
        return 0;
    }
}

// An unknown identifier or any exception gives 0 bytes written. Read below does the same for bytes
// read.
uint32_t Write(uint32_t id, const void* data, uint32_t count) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        return comm ? comm->Write(data, count) : 0;
    } catch (...) {
        return 0;
    }
}

uint32_t Read(uint32_t id, void* buffer, uint32_t size) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        return comm ? comm->Read(buffer, size) : 0;
    } catch (...) {
        return 0;
    }
}

// Null for an unknown identifier. Otherwise the connection's event value is cast to a pointer.
void* GetEvent(uint32_t id) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        return comm ? reinterpret_cast<void*>(comm->GetEvent()) : nullptr;
    } catch (...) {
        return nullptr;
    }
}

// The same constant is returned for every caller; no connection is looked up.
int32_t GetOccupiedTxBuffer(void) {
    return static_cast<int32_t>(OCCUPIED_TX_BUFFER);
}

// Always 0. No connection state is read.
int32_t GetRxStatus(void) {
    return 0;
}

void SetSerialBlocksize(void) {}

// The version string is copied with its terminator. out must hold the text plus one byte, because
// no size is passed.
int32_t GetFirmwareFileVersion(uint32_t id, const char* key, char* out) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        if (!comm || out == nullptr)
            return 0;
        comm->RetrieveRegistryInfo(key);
        const std::string version = comm->GetFirmwareFileVersion();
        std::memcpy(out, version.c_str(), version.size() + 1);
        return 1;
    } catch (const CErrorException& error) {
        try {
            TraceError(error);
        } catch (...) {
        }
        return 0;
    } catch (...) {
        return 0;
    }
}

// record must hold HWSWINFO_SIZE bytes. An unknown identifier gets that many zero bytes, and a
// null record is left untouched.
void GetHwSwInfo(uint32_t id, void* record) {
    try {
        if (record == nullptr)
            return;
        auto* bytes = static_cast<std::uint8_t*>(record);
        std::shared_ptr<CComm> comm = CommList().Find(id);
        if (!comm) {
            std::memset(bytes, 0, HWSWINFO_SIZE);
            return;
        }
        comm->CopyHwSwInfo(bytes);
    } catch (...) {
    }
}

// Returns 0 for an unknown identifier or any exception. Otherwise the connection's own result is
// returned.
int32_t ShowBalloon(uint32_t id, const char* text, const char* title, uint32_t flags) {
    try {
        std::shared_ptr<CComm> comm = CommList().Find(id);
        return comm ? comm->ShowBalloon(text, title, flags) : 0;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
