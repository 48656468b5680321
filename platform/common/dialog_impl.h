// The backend interface behind os::Dialog; one headless implementation (common) and one
// native implementation per OS.
#pragma once

#include "os/dialog.h"
#include "os/dialog_test.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace os {

class DialogImpl {
public:
    explicit DialogImpl(Dialog& owner) : m_owner(owner) {}
    virtual ~DialogImpl() = default;

    virtual int RunModal() = 0;
    virtual void EndDialog(int result) = 0;
    virtual void PostClose() = 0;
    virtual void SetWindowTitle(std::string_view text) = 0;
    virtual std::string GetWindowTitle() const = 0;
    virtual Rect GetWindowRect() const = 0;
    virtual Rect GetClientRect() const = 0;
    virtual void MoveWindow(const Rect& screen) = 0;
    virtual bool IsMinimised() const = 0;
    virtual void SetIcon(int icon) = 0;
    virtual void SetItemText(int id, std::string_view text) = 0;
    virtual std::string GetItemText(int id) const = 0;
    virtual void ShowItem(int id, bool show) = 0;
    virtual bool IsItemVisible(int id) const = 0;
    virtual void EnableItem(int id, bool enable) = 0;
    virtual bool IsItemEnabled(int id) const = 0;
    virtual Rect GetItemRect(int id) const = 0;
    virtual void SetItemRect(int id, const Rect& client) = 0;
    virtual void SetItemFont(int id, const FontSpec& font) = 0;
    virtual void SetItemBitmap(int id, int bitmap) = 0;
    virtual void SetItemIcon(int id, int icon) = 0;
    virtual void SetWhiteBackground() = 0;
    virtual bool AppendSystemMenuItem(unsigned command, std::string_view text,
                                      bool separatorFirst) = 0;
    virtual void SetTimer(unsigned timerId, unsigned ms) = 0;
    virtual void KillTimer(unsigned timerId) = 0;
    virtual void RedrawNow() = 0;
    virtual void Invalidate() = 0;

    // Test access (dialog_test.h); the defaults say "not on this backend".
    virtual bool Click(int id) = 0;
    virtual void SysCommand(unsigned command) = 0;
    virtual void Close() = 0;
    virtual bool IsEnded() const = 0;
    virtual int Result() const = 0;
    virtual bool FireTimer(unsigned) { return false; }
    virtual void AdvanceTime(unsigned) {}
    virtual std::vector<dialog_test::TimerInfo> Timers() const { return {}; }
    virtual void SetMinimised(bool) {}
    virtual std::vector<dialog_test::PaintOp> Paint() { return {}; }
    virtual int PaintCount() const { return 0; }
    virtual std::string ShownItemText(int id) const { return GetItemText(id); }
    virtual std::optional<FontSpec> ItemFont(int) const { return std::nullopt; }
    virtual int ItemImage(int) const { return 0; }
    virtual int WindowIcon() const { return 0; }
    virtual bool HasWhiteBackground() const { return false; }
    virtual std::vector<dialog_test::MenuItem> SystemMenu() const { return {}; }
    virtual bool CaptureClient(dialog_test::Image&) { return false; }
    virtual NativeHandle WindowHandle() const { return kNoHandle; }
    virtual void Pump(unsigned) {}

protected:
    Dialog& m_owner;
};

std::unique_ptr<DialogImpl> MakeHeadlessDialog(Dialog& owner);
// Defined by the OS's dialog source.
std::unique_ptr<DialogImpl> MakeNativeDialog(Dialog& owner);

// Shared pieces for the backends.
const ModalDriver* CurrentModalDriver();
// The period after scaling, at least 1 ms.
unsigned ScaledTimerPeriod(unsigned ms);
// A registered blob, or null.
const ResourceBlob* FindRegisteredResource(ResourceKind kind, int id);
// Width and height from a .bmp file's header; false when it is not one.
bool ParseBitmapSize(const unsigned char* data, std::size_t size, int& width, int& height);
// The platform's own resources (Windows: the program's module), after the registered ones.
std::string LoadModuleString(int id);
bool GetModuleBitmapSize(int id, int& width, int& height);

} // namespace os
