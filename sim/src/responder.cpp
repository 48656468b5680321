/*
 * Firmware that logs every host frame and answers by rules. The first rule, in the order added,
 * whose prefix begins the frame sends its answer; otherwise the handler set by SetHandler receives
 * the frame. The answer or handler is copied under the mutex and used after its release.
 */
#include "sim/firmware.h"

#include <algorithm>

namespace sim {

void Responder::AddRule(std::vector<std::uint8_t> prefix, std::vector<std::uint8_t> answer) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_rules.emplace_back(std::move(prefix), std::move(answer));
}

void Responder::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

std::vector<std::vector<std::uint8_t>> Responder::Frames() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_frames;
}

void Responder::ClearFrames() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_frames.clear();
}

void Responder::OnHostFrame(DeviceLink& link, std::span<const std::uint8_t> frame) {
    Handler handler;
    std::vector<std::uint8_t> answer;
    bool matched = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_frames.emplace_back(frame.begin(), frame.end());
        for (const auto& [prefix, reply] : m_rules) {
            if (prefix.size() <= frame.size() &&
                std::equal(prefix.begin(), prefix.end(), frame.begin())) {
                answer = reply;
                matched = true;
                break;
            }
        }
        if (!matched)
            handler = m_handler;
    }
    if (matched) {
        if (!answer.empty())
            link.SendToHost(answer);
    } else if (handler) {
        handler(link, frame);
    }
}

} // namespace sim
