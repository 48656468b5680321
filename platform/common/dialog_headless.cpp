// The headless dialog: the window's state in memory, time in virtual milliseconds. Tests drive
// it through os/dialog_test.h.
#include "dialog_impl.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace os {
namespace {

// A fixed frame around the client area, so that window and client rectangles differ as
// they do on a real desktop.
constexpr int kFrameBorder = 3;
// The window height adds the caption once and the border twice. The constructor and GetClientRect
// apply this in opposite directions.
constexpr int kFrameCaption = 22;

// System command codes, compared in SysCommand after the low four bits are masked off.
constexpr unsigned kScMinimize = 0xF020;
constexpr unsigned kScClose = 0xF060;
constexpr unsigned kScRestore = 0xF120;

// Virtual time that a modal run may let pass before it gives up (a week).
constexpr std::uint64_t kMaxVirtualMs = 7ull * 24 * 3600 * 1000;

// Only push buttons respond to Click.
bool IsButton(ControlKind kind) {
    return kind == ControlKind::PushButton || kind == ControlKind::DefPushButton;
}

// Draws nothing. Each call appends a PaintOp in call order, and Paint hands the list to the test.
class RecordingPaint final : public PaintContext {
public:
    explicit RecordingPaint(bool minimised) : m_minimised(minimised) {}
    bool Minimised() const override { return m_minimised; }
    void DrawIconCentred(int icon) override {
        m_ops.push_back({dialog_test::PaintOp::Kind::IconCentred, icon, 0, 0, {}, {}});
    }
    void DrawBitmap(int bitmap, int x, int y) override {
        m_ops.push_back({dialog_test::PaintOp::Kind::Bitmap, bitmap, x, y, {}, {}});
    }
    void DrawText(int x, int y, std::string_view text, Rgb colour) override {
        m_ops.push_back({dialog_test::PaintOp::Kind::Text, 0, x, y, std::string(text), colour});
    }
    std::vector<dialog_test::PaintOp> m_ops;

private:
    bool m_minimised;
};

class HeadlessDialog final : public DialogImpl {
public:
    // The window is placed at the template origin and sized to the client area plus the frame, so
    // a 200 x 100 pixel client gives a 206 x 128 window. Controls with kIdStatic are not kept, and
    // a repeated id replaces the earlier control.
    explicit HeadlessDialog(Dialog& owner) : DialogImpl(owner) {
        const DialogTemplate& t = owner.Template();
        m_title = t.caption;
        Rect client = DialogUnitsToPixels(0, 0, t.cx, t.cy);
        Rect origin = DialogUnitsToPixels(t.x, t.y, 0, 0);
        m_window = {origin.left, origin.top, origin.left + client.Width() + 2 * kFrameBorder,
                    origin.top + client.Height() + kFrameCaption + 2 * kFrameBorder};
        m_hasSystemMenu = t.systemMenu;
        for (const DialogControl& c : t.controls) {
            Control control;
            control.kind = c.kind;
            control.text = c.text ? c.text : "";
            control.visible = c.visible;
            control.image = c.image;
            control.rect = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
            if (c.kind == ControlKind::Picture || c.kind == ControlKind::Icon)
                FitImage(control);
            if (c.id != kIdStatic)
                m_controls[c.id] = control;
        }
    }

    // The order is: OnInitDialog, any close it posted, the modal driver once if the dialog is
    // still open, then virtual time jumps from timer to timer until the dialog ends. With no
    // timers left, or after a week of virtual time, the result is kDialogStuck. OnDestroy runs
    // however the loop ends.
    int RunModal() override {
        m_owner.OnInitDialog();
        ProcessPosted();
        if (!m_ended) {
            if (const ModalDriver* driver = CurrentModalDriver())
                (*driver)(m_owner);
        }
        while (!m_ended) {
            if (m_timers.empty() || m_now > kMaxVirtualMs) {
                m_result = kDialogStuck;
                break;
            }
            AdvanceToNextTimer();
        }
        m_owner.OnDestroy();
        return m_result;
    }

    // The first result wins; later calls are ignored.
    void EndDialog(int result) override {
        if (m_ended)
            return;
        m_ended = true;
        m_result = result;
    }
    // Only sets a flag. ProcessPosted turns it into a Cancel command once the current handler has
    // returned.
    void PostClose() override { m_closePosted = true; }

    void SetWindowTitle(std::string_view text) override { m_title = text; }
    std::string GetWindowTitle() const override { return m_title; }
    Rect GetWindowRect() const override { return m_window; }
    // Reverses the constructor's sizing: a 206 x 128 window gives a 200 x 100 client. Each side is
    // clamped at zero for smaller windows.
    Rect GetClientRect() const override {
        return {0, 0, std::max(0, m_window.Width() - 2 * kFrameBorder),
                std::max(0, m_window.Height() - kFrameCaption - 2 * kFrameBorder)};
    }
    void MoveWindow(const Rect& screen) override { m_window = screen; }
    bool IsMinimised() const override { return m_minimised; }
    void SetIcon(int icon) override { m_icon = icon; }

    void SetItemText(int id, std::string_view text) override {
        if (Control* c = Find(id))
            c->text = text;
    }
    std::string GetItemText(int id) const override {
        const Control* c = Find(id);
        return c ? c->text : std::string();
    }
    void ShowItem(int id, bool show) override {
        if (Control* c = Find(id))
            c->visible = show;
    }
    bool IsItemVisible(int id) const override {
        const Control* c = Find(id);
        return c && c->visible;
    }
    void EnableItem(int id, bool enable) override {
        if (Control* c = Find(id))
            c->enabled = enable;
    }
    bool IsItemEnabled(int id) const override {
        const Control* c = Find(id);
        return c && c->enabled;
    }
    Rect GetItemRect(int id) const override {
        const Control* c = Find(id);
        return c ? c->rect : Rect{};
    }
    void SetItemRect(int id, const Rect& client) override {
        if (Control* c = Find(id))
            c->rect = client;
    }
    void SetItemFont(int id, const FontSpec& font) override {
        if (Control* c = Find(id))
            c->font = font;
    }
    // Ignored unless the control is a picture. The control's size is refitted to the new bitmap.
    void SetItemBitmap(int id, int bitmap) override {
        if (Control* c = Find(id); c && c->kind == ControlKind::Picture) {
            c->image = bitmap;
            FitImage(*c);
        }
    }
    void SetItemIcon(int id, int icon) override {
        if (Control* c = Find(id); c && c->kind == ControlKind::Icon) {
            c->image = icon;
            FitImage(*c);
        }
    }
    void SetWhiteBackground() override { m_white = true; }
    // Fails when the template has no system menu. A separator is stored as command 0 with empty
    // text.
    bool AppendSystemMenuItem(unsigned command, std::string_view text,
                              bool separatorFirst) override {
        if (!m_hasSystemMenu)
            return false;
        if (separatorFirst)
            m_menu.push_back({0, {}});
        m_menu.push_back({command, std::string(text)});
        return true;
    }
    // Setting an existing id restarts its schedule from now. At m_now 1000 with scale 1, a 250 ms
    // timer is due at 1250.
    void SetTimer(unsigned timerId, unsigned ms) override {
        unsigned period = ScaledTimerPeriod(ms);
        m_timers[timerId] = {period, m_now + period};
    }
    void KillTimer(unsigned timerId) override { m_timers.erase(timerId); }
    void RedrawNow() override { ++m_redraws; }
    void Invalidate() override {}

    // Returns false, without calling OnCommand, unless the dialog is running and the id names a
    // visible, enabled button.
    bool Click(int id) override {
        Control* c = Find(id);
        if (m_ended || !c || !IsButton(c->kind) || !c->visible || !c->enabled)
            return false;
        m_owner.OnCommand(id);
        ProcessPosted();
        return true;
    }
    // The owner's handler goes first. Only when it returns false does the default handling run:
    // close becomes a Cancel command, and minimise or restore set the flag.
    void SysCommand(unsigned command) override {
        if (m_ended)
            return;
        if (!m_owner.OnSysCommand(command)) {
            switch (command & 0xFFF0) {
            case kScClose:
                m_owner.OnCommand(kIdCancel);
                break;
            case kScMinimize:
                m_minimised = true;
                break;
            case kScRestore:
                m_minimised = false;
                break;
            default:
                break;
            }
        }
        ProcessPosted();
    }
    void Close() override {
        if (m_ended)
            return;
        m_owner.OnCommand(kIdCancel);
        ProcessPosted();
    }
    bool IsEnded() const override { return m_ended; }
    int Result() const override { return m_result; }

    // Calls the handler without moving the clock or the timer's next due time.
    bool FireTimer(unsigned timerId) override {
        if (m_ended || !m_timers.contains(timerId))
            return false;
        m_owner.OnTimer(timerId);
        ProcessPosted();
        return true;
    }
    // Timers fire one at a time in due order up to the target, then the clock lands on it.
    // Starting from 0 with a 100 ms timer, advancing 250 fires at 100 and 200 and leaves the next
    // due time at 300.
    void AdvanceTime(unsigned ms) override {
        std::uint64_t until = m_now + ms;
        while (!m_ended && !m_timers.empty() && NextDue() <= until)
            AdvanceToNextTimer();
        if (m_now < until)
            m_now = until;
    }
    std::vector<dialog_test::TimerInfo> Timers() const override {
        std::vector<dialog_test::TimerInfo> out;
        for (const auto& [id, timer] : m_timers)
            out.push_back({id, timer.period});
        return out;
    }
    void SetMinimised(bool minimised) override { m_minimised = minimised; }
    // Paints through the recorder with the current minimised flag; the redraw count does not
    // change.
    std::vector<dialog_test::PaintOp> Paint() override {
        RecordingPaint paint(m_minimised);
        m_owner.OnPaint(paint);
        return std::move(paint.m_ops);
    }
    std::optional<FontSpec> ItemFont(int id) const override {
        const Control* c = Find(id);
        return c ? c->font : std::nullopt;
    }
    int ItemImage(int id) const override {
        const Control* c = Find(id);
        return c ? c->image : 0;
    }
    int PaintCount() const override { return m_redraws; }
    int WindowIcon() const override { return m_icon; }
    bool HasWhiteBackground() const override { return m_white; }
    std::vector<dialog_test::MenuItem> SystemMenu() const override { return m_menu; }

private:
    struct Control {
        ControlKind kind = ControlKind::Text;
        std::string text;
        bool visible = true;
        bool enabled = true;
        Rect rect;
        std::optional<FontSpec> font;
        int image = 0;
    };
    struct Timer {
        unsigned period;
        std::uint64_t due;
    };

    Control* Find(int id) {
        auto it = m_controls.find(id);
        return it == m_controls.end() ? nullptr : &it->second;
    }
    const Control* Find(int id) const {
        auto it = m_controls.find(id);
        return it == m_controls.end() ? nullptr : &it->second;
    }

    // Image controls take the size of their image, as static controls do on Windows.
    static void FitImage(Control& c) {
        int w = 32, h = 32;
        if (c.kind == ControlKind::Picture && !GetBitmapSize(c.image, w, h))
            return;
        c.rect.right = c.rect.left + w;
        c.rect.bottom = c.rect.top + h;
    }

    // Returns UINT64_MAX when no timer is set.
    std::uint64_t NextDue() const {
        std::uint64_t due = UINT64_MAX;
        for (const auto& [id, timer] : m_timers)
            due = std::min(due, timer.due);
        return due;
    }

    // Moves the clock to the earliest due time, fires the first due timer in id order, then stops.
    // The timer's next due time is set before the handler runs, and the id is copied because the
    // handler may erase the entry.
    void AdvanceToNextTimer() {
        std::uint64_t due = NextDue();
        m_now = std::max(m_now, due);
        for (auto& [id, timer] : m_timers) {
            if (timer.due <= m_now) {
                timer.due = m_now + timer.period;
                unsigned firing = id;
                m_owner.OnTimer(firing);
                ProcessPosted();
                break; // the handler may have changed the timers
            }
        }
    }

    // A posted close arrives after the handler that posted it, like WM_CLOSE does.
    void ProcessPosted() {
        while (m_closePosted && !m_ended) {
            m_closePosted = false;
            m_owner.OnCommand(kIdCancel);
        }
    }

    // Keyed by control id; std::map keeps the pointers returned by Find valid when other entries
    // are added.
    std::map<int, Control> m_controls;
    // Ordered by id, which decides the firing order when several timers are due at once.
    std::map<unsigned, Timer> m_timers;
    std::vector<dialog_test::MenuItem> m_menu;
    std::string m_title;
    Rect m_window;
    // Virtual milliseconds since the dialog was created; it only moves forward.
    std::uint64_t m_now = 0;
    int m_icon = 0;
    int m_result = 0;
    int m_redraws = 0;
    bool m_hasSystemMenu = true;
    bool m_white = false;
    bool m_minimised = false;
    bool m_ended = false;
    bool m_closePosted = false;
};

} // namespace

std::unique_ptr<DialogImpl> MakeHeadlessDialog(Dialog& owner) {
    return std::make_unique<HeadlessDialog>(owner);
}

} // namespace os
