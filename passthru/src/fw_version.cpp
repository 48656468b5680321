#include "comm.h"

#include <cstdio>
#include <cstring>

namespace {

// Decimal value of the leading digits; `text` moves past them. Wraps as unsigned 32 bits,
// as a plain digit-by-digit conversion does.
std::uint32_t TakeNumber(const char*& text) {
    std::uint32_t value = 0;
    while (*text >= '0' && *text <= '9') {
        value = value * 10u + static_cast<std::uint32_t>(*text - '0');
        ++text;
    }
    return value;
}

} // namespace

void CFWVersion::Parse(const char* text) {
    if (text == nullptr)
        text = "";
    m_nMajor = TakeNumber(text);
    while (*text == '.')
        ++text;
    m_nMinor = TakeNumber(text);
    m_strSuffix = text;
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%u.%02u", m_nMajor, m_nMinor);
    m_strText = buffer + m_strSuffix;
}

int CFWVersion::Compare(const CFWVersion& other) const {
    if (m_nMajor != other.m_nMajor)
        return m_nMajor > other.m_nMajor ? 1 : -1;
    if (m_nMinor != other.m_nMinor)
        return m_nMinor > other.m_nMinor ? 1 : -1;
    const int order = std::strcmp(m_strSuffix.c_str(), other.m_strSuffix.c_str());
    return order > 0 ? 1 : order < 0 ? -1 : 0;
}
