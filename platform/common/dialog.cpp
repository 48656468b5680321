// os::Dialog: forwards to its backend; the process-wide settings and the resource table.
#include "dialog_impl.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace os {
namespace {

// Read and written without g_mutex; the other globals below are guarded by g_mutex.
std::atomic<DialogBackend> g_backend{DialogBackend::Native};

std::mutex g_mutex;
ModalDriver g_driver;
double g_timerScale = 1.0;
bool g_timerScaleSet = false;
std::vector<ResourceBlob> g_resources;

// Rounds half away from zero. The product is 64-bit so value * numerator cannot overflow int. For
// example, 7*6/4 = 10.5 gives 11, and -7*6/4 gives -11.
int MulDivRound(int value, int numerator, int denominator) {
    long long product = static_cast<long long>(value) * numerator;
    long long half = denominator / 2;
    return static_cast<int>(product >= 0 ? (product + half) / denominator
                                         : -((-product + half) / denominator));
}

// The caller must hold g_mutex. The environment is read once. Text that does not parse as a
// number, or a value that is not positive, leaves the scale at 1.0. If SetTimerScale runs before
// the first read, it marks the scale as set, so the environment is never consulted.
double TimerScaleLocked() {
    if (!g_timerScaleSet) {
        g_timerScaleSet = true;
        if (const char* text = std::getenv("VELARV_TIMER_SCALE")) {
            char* end = nullptr;
            double scale = std::strtod(text, &end);
            if (end != text && scale > 0.0)
                g_timerScale = scale;
        }
    }
    return g_timerScale;
}

std::uint32_t ReadLe32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

} // namespace

// Horizontal units are quarters of kBaseUnitX and vertical units are eighths of kBaseUnitY. Width
// and height are rounded on their own and added to the rounded origin, so a control's size does
// not change with its position.
Rect DialogUnitsToPixels(int x, int y, int cx, int cy) {
    int left = MulDivRound(x, kBaseUnitX, 4);
    int top = MulDivRound(y, kBaseUnitY, 8);
    return {left, top, left + MulDivRound(cx, kBaseUnitX, 4), top + MulDivRound(cy, kBaseUnitY, 8)};
}

// DoModal picks the backend when it starts, so changing it does not affect a dialog that is
// already running.
void SetDialogBackend(DialogBackend backend) {
    g_backend = backend;
}
DialogBackend GetDialogBackend() {
    return g_backend;
}

// A scale that is not positive resets to 1.0. Either way, the environment variable is no longer
// read.
void SetTimerScale(double scale) {
    std::lock_guard lock(g_mutex);
    g_timerScaleSet = true;
    g_timerScale = scale > 0.0 ? scale : 1.0;
}

double GetTimerScale() {
    std::lock_guard lock(g_mutex);
    return TimerScaleLocked();
}

// Rounds to the nearest millisecond, with a floor of 1. With scale 0.25, 100 ms gives 25, and 2 ms
// gives 0.5, which becomes 1.
unsigned ScaledTimerPeriod(unsigned ms) {
    double scaled = static_cast<double>(ms) * GetTimerScale();
    return scaled < 1.0 ? 1u : static_cast<unsigned>(scaled + 0.5);
}

void SetModalDriver(ModalDriver driver) {
    std::lock_guard lock(g_mutex);
    g_driver = std::move(driver);
}

// Returns a pointer to the stored driver itself, or null when none is set. The lock covers only
// the check.
const ModalDriver* CurrentModalDriver() {
    std::lock_guard lock(g_mutex);
    return g_driver ? &g_driver : nullptr;
}

// Blobs are added after any already registered; nothing is ever removed.
void RegisterResources(std::span<const ResourceBlob> blobs) {
    std::lock_guard lock(g_mutex);
    g_resources.insert(g_resources.end(), blobs.begin(), blobs.end());
}

// Searches newest first, so a later registration with the same kind and id hides earlier ones.
const ResourceBlob* FindRegisteredResource(ResourceKind kind, int id) {
    std::lock_guard lock(g_mutex);
    for (auto it = g_resources.rbegin(); it != g_resources.rend(); ++it)
        if (it->kind == kind && it->id == id)
            return &*it;
    return nullptr;
}

// 26 bytes cover the file header plus the info header's size field and the width and height read
// here. A negative height marks a top-down bitmap, so its absolute value is reported.
bool ParseBitmapSize(const unsigned char* data, std::size_t size, int& width, int& height) {
    // BITMAPFILEHEADER (14 bytes), then a BITMAPINFOHEADER or larger.
    if (size < 26 || data[0] != 'B' || data[1] != 'M' || ReadLe32(data + 14) < 12)
        return false;
    width = static_cast<int>(ReadLe32(data + 18));
    int h = static_cast<int>(ReadLe32(data + 22));
    height = h < 0 ? -h : h;
    return width > 0 && height > 0;
}

// The module's string wins. An empty module string falls back to the registered table, and an id
// found in neither gives an empty string.
std::string LoadResourceString(int id) {
    std::string text = LoadModuleString(id);
    if (!text.empty())
        return text;
    if (const ResourceBlob* blob = FindRegisteredResource(ResourceKind::String, id))
        return {reinterpret_cast<const char*>(blob->data), blob->size};
    return {};
}

// Module bitmaps take precedence. A registered blob counts only if its header parses to positive
// dimensions.
bool GetBitmapSize(int id, int& width, int& height) {
    if (GetModuleBitmapSize(id, width, height))
        return true;
    if (const ResourceBlob* blob = FindRegisteredResource(ResourceKind::Bitmap, id))
        return ParseBitmapSize(blob->data, blob->size, width, height);
    return false;
}

// ----- Dialog

Dialog::Dialog(const DialogTemplate& tmpl, Dialog* parent) : m_template(tmpl), m_parent(parent) {}

Dialog::~Dialog() = default;

// Only one run at a time: a nested DoModal on the same dialog fails. The backend lives only for
// the run and is destroyed before returning, so the forwarding members below use their fallbacks
// both before and after a run.
int Dialog::DoModal() {
    if (m_impl)
        return kDialogFailed; // already running
    m_impl = GetDialogBackend() == DialogBackend::Headless ? MakeHeadlessDialog(*this)
                                                           : MakeNativeDialog(*this);
    if (!m_impl)
        return kDialogFailed;
    int result = m_impl->RunModal();
    m_impl.reset();
    return result;
}

// Only the OK and Cancel ids are routed; any other id is ignored here.
void Dialog::OnCommand(int id) {
    if (id == kIdOk)
        OnOK();
    else if (id == kIdCancel)
        OnCancel();
}

// Operations outside DoModal do nothing (reads give empty values).
#define VELARV_FORWARD(call, fallback)                                                             \
    if (!m_impl)                                                                                   \
        return fallback;                                                                           \
    return m_impl->call;

void Dialog::EndDialog(int result) {
    VELARV_FORWARD(EndDialog(result), )
}
void Dialog::PostClose() {
    VELARV_FORWARD(PostClose(), )
}
void Dialog::SetWindowTitle(std::string_view text){
    VELARV_FORWARD(SetWindowTitle(text), )} std::string Dialog::GetWindowTitle() const {
    VELARV_FORWARD(GetWindowTitle(), {})} Rect Dialog::GetWindowRect() const {
    VELARV_FORWARD(GetWindowRect(), {})} Rect Dialog::GetClientRect() const {
    VELARV_FORWARD(GetClientRect(), {})
}
void Dialog::MoveWindow(const Rect& screen) {
    VELARV_FORWARD(MoveWindow(screen), )
}
bool Dialog::IsMinimised() const {
    VELARV_FORWARD(IsMinimised(), false)
}
void Dialog::SetIcon(int icon) {
    VELARV_FORWARD(SetIcon(icon), )
}
void Dialog::SetItemText(int id, std::string_view text){
    VELARV_FORWARD(SetItemText(id, text), )} std::string Dialog::GetItemText(int id) const {
    VELARV_FORWARD(GetItemText(id), {})
}
void Dialog::ShowItem(int id, bool show) {
    VELARV_FORWARD(ShowItem(id, show), )
}
bool Dialog::IsItemVisible(int id) const {
    VELARV_FORWARD(IsItemVisible(id), false)
}
void Dialog::EnableItem(int id, bool enable) {
    VELARV_FORWARD(EnableItem(id, enable), )
}
bool Dialog::IsItemEnabled(int id) const {
    VELARV_FORWARD(IsItemEnabled(id), false)} Rect Dialog::GetItemRect(int id) const {
    VELARV_FORWARD(GetItemRect(id), {})
}
void Dialog::SetItemRect(int id, const Rect& client) {
    VELARV_FORWARD(SetItemRect(id, client), )
}
void Dialog::SetItemFont(int id, const FontSpec& font) {
    VELARV_FORWARD(SetItemFont(id, font), )
}
void Dialog::SetItemBitmap(int id, int bitmap) {
    VELARV_FORWARD(SetItemBitmap(id, bitmap), )
}
void Dialog::SetItemIcon(int id, int icon) {
    VELARV_FORWARD(SetItemIcon(id, icon), )
}
void Dialog::SetWhiteBackground() {
    VELARV_FORWARD(SetWhiteBackground(), )
}
bool Dialog::AppendSystemMenuItem(unsigned command, std::string_view text, bool separatorFirst) {
    VELARV_FORWARD(AppendSystemMenuItem(command, text, separatorFirst), false)
}
void Dialog::SetTimer(unsigned timerId, unsigned ms) {
    VELARV_FORWARD(SetTimer(timerId, ms), )
}
void Dialog::KillTimer(unsigned timerId) {
    VELARV_FORWARD(KillTimer(timerId), )
}
void Dialog::RedrawNow() {
    VELARV_FORWARD(RedrawNow(), )
}
void Dialog::Invalidate() {
    VELARV_FORWARD(Invalidate(), )
}

#undef VELARV_FORWARD

// ----- test access

namespace dialog_test {

// The test helpers reach the backend through Impl(). When no run is active they return the
// fallback given in each call.
#define VELARV_TEST_FORWARD(call, fallback)                                                        \
    if (!dialog.Impl())                                                                            \
        return fallback;                                                                           \
    return dialog.Impl()->call;

bool Click(Dialog& dialog, int id) {
    VELARV_TEST_FORWARD(Click(id), false)
}
void SysCommand(Dialog& dialog, unsigned command) {
    VELARV_TEST_FORWARD(SysCommand(command), )
}
void Close(Dialog& dialog) {
    VELARV_TEST_FORWARD(Close(), )
}
// With no run active, a dialog counts as ended, and Result reports kDialogFailed.
bool IsEnded(const Dialog& dialog) {
    VELARV_TEST_FORWARD(IsEnded(), true)
}
int Result(const Dialog& dialog) {
    VELARV_TEST_FORWARD(Result(), kDialogFailed)
}
bool FireTimer(Dialog& dialog, unsigned timerId) {
    VELARV_TEST_FORWARD(FireTimer(timerId), false)
}
void AdvanceTime(Dialog& dialog, unsigned ms){
    VELARV_TEST_FORWARD(AdvanceTime(ms), )} std::vector<TimerInfo> Timers(const Dialog& dialog) {
    VELARV_TEST_FORWARD(Timers(), {})
}
void SetMinimised(Dialog& dialog, bool minimised){
    VELARV_TEST_FORWARD(SetMinimised(minimised), )} std::vector<PaintOp> Paint(Dialog& dialog){
    VELARV_TEST_FORWARD(Paint(), {})} std::optional<FontSpec> ItemFont(const Dialog& dialog,
                                                                       int id) {
    VELARV_TEST_FORWARD(ItemFont(id), std::nullopt)
}
int PaintCount(const Dialog& dialog){VELARV_TEST_FORWARD(PaintCount(), 0)} std::string
    ShownItemText(const Dialog& dialog, int id) {
    VELARV_TEST_FORWARD(ShownItemText(id), {})
}
int ItemImage(const Dialog& dialog, int id) {
    VELARV_TEST_FORWARD(ItemImage(id), 0)
}
int WindowIcon(const Dialog& dialog) {
    VELARV_TEST_FORWARD(WindowIcon(), 0)
}
bool HasWhiteBackground(const Dialog& dialog){
    VELARV_TEST_FORWARD(HasWhiteBackground(),
                        false)} std::vector<MenuItem> SystemMenu(const Dialog& dialog) {
    VELARV_TEST_FORWARD(SystemMenu(), {})
}
bool CaptureClient(Dialog& dialog,
                   Image& image){VELARV_TEST_FORWARD(CaptureClient(image), false)} NativeHandle
    WindowHandle(const Dialog& dialog) {
    VELARV_TEST_FORWARD(WindowHandle(), kNoHandle)
}
void Pump(Dialog& dialog, unsigned ms) {
    VELARV_TEST_FORWARD(Pump(ms), )
}

#undef VELARV_TEST_FORWARD

} // namespace dialog_test
} // namespace os
