// The native dialog on Linux: a GTK 3 window with a fixed layout built from the control
// table, sizes converted from dialog units with the Windows dialog font's base units. Images
// come from the registered resources (.bmp and .ico files). The window has no frame of ours:
// window and client rectangle are the same size.
#include "dialog_impl.h"

#include <gtk/gtk.h>

#include <map>
#include <string>
#include <vector>

namespace os {
namespace {

// The static local runs gtk_init_check once, on the first call, and keeps the result, so a failed
// start is not tried again. Every later call returns the same answer.
bool GtkReady() {
    static const bool ready = gtk_init_check(nullptr, nullptr) != FALSE;
    return ready;
}

// Windows mnemonics ("&About") as GTK's ("_About"); "&&" is a plain "&".
std::string Mnemonic(std::string_view text) {
    // Traces: "&About" becomes "_About", "&&" becomes "&", "a_b" becomes "a__b" so GTK shows the
    // underscore, and a lone "&" at the end is copied as it is. Carriage returns are dropped.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '&' && i + 1 < text.size()) {
            if (text[i + 1] == '&')
                out += '&';
            else
                out += '_';
            // Skipping the second "&" keeps it from being read again as the start of a mnemonic.
            if (text[i + 1] == '&')
                ++i;
        } else if (c == '_') {
            out += "__";
        } else if (c != '\r') {
            out += c;
        }
    }
    return out;
}

GdkPixbuf* LoadPixbuf(ResourceKind kind, int id) {
    // Keyed by resource kind and id. Misses are cached too: a resource that is absent or fails to
    // decode is stored as null and never looked up again. Nothing here removes entries, so the
    // pixbufs stay alive for the caches' life.
    static std::map<std::pair<int, int>, GdkPixbuf*> cache; // one thread: the dialogs'
    auto key = std::make_pair(static_cast<int>(kind), id);
    if (auto it = cache.find(key); it != cache.end())
        return it->second;
    GdkPixbuf* pixbuf = nullptr;
    if (const ResourceBlob* blob = FindRegisteredResource(kind, id)) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        // Close is needed to finish decoding. A short or damaged blob fails here and leaves the
        // pixbuf null.
        if (gdk_pixbuf_loader_write(loader, blob->data, blob->size, nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
            // The loader owns its pixbuf. This extra reference keeps it alive after the loader is
            // unreferenced below.
            if (pixbuf)
                g_object_ref(pixbuf);
        } else {
            // Closes the loader after a failed write as well, before it is released.
            gdk_pixbuf_loader_close(loader, nullptr);
        }
        g_object_unref(loader);
    }
    cache[key] = pixbuf;
    return pixbuf;
}

// GTK takes only valid UTF-8 and keeps the old text of a label given anything else: bytes
// that are not UTF-8 (a Latin-1 file name from update.cfg) become replacement characters.
std::string ValidUtf8(std::string_view text) {
    // An explicit length is passed because a string_view need not end in a null byte.
    gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string out = valid;
    g_free(valid);
    return out;
}

// The generic family to fall back on: Windows maps Courier to its fixed-pitch face, so a
// table laid out in columns needs a monospace one here too.
const char* FallbackFamily(const std::string& face) {
    return g_ascii_strcasecmp(face.c_str(), "Courier") == 0 ||
                   g_ascii_strcasecmp(face.c_str(), "Courier New") == 0
               ? "monospace"
               : "Sans";
}

// The CSS of one font: LOGFONT heights in pixels (negative: character height; positive:
// cell height, of which the character takes about four fifths).
std::string FontCss(const FontSpec& font) {
    // A negative height is the character height, e.g. -15 gives 15px. A positive height is the
    // cell height, e.g. 20 gives (80+2)/5 = 16px. A height of 0 gives 0, so no font-size is
    // written and the inherited size stays.
    int px = font.height < 0 ? -font.height : (font.height * 4 + 2) / 5;
    std::string css = "* { font-family: \"" + font.face + "\", " + FallbackFamily(font.face) +
                      "; font-weight: " + std::to_string(font.weight);
    if (px > 0)
        css += "; font-size: " + std::to_string(px) + "px";
    return css + "; }";
}

void AddCss(GtkWidget* widget, const std::string& css) {
    // The style context keeps its own reference to the provider, so dropping ours afterwards
    // leaves the CSS in force. It is added at application priority, which is one above the
    // screen-wide template font set in Build, so it overrides that font.
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

class CairoPaint final : public PaintContext {
public:
    // Wraps the cairo context of one draw of the dialog surface. The width and height are the
    // allocated size of the fixed layout and are used only to centre icons.
    CairoPaint(cairo_t* cr, int width, int height) : m_cr(cr), m_width(width), m_height(height) {}
    bool Minimised() const override { return false; } // the window manager draws that
    void DrawIconCentred(int icon) override {
        if (GdkPixbuf* pixbuf = LoadPixbuf(ResourceKind::Icon, icon)) {
            // Centres a 32-pixel icon, rounding up. Trace: a width of 101 gives x = (101-32+1)/2 =
            // 35.
            int x = (m_width - 32 + 1) / 2;
            int y = (m_height - 32 + 1) / 2;
            gdk_cairo_set_source_pixbuf(m_cr, pixbuf, x, y);
            cairo_paint(m_cr);
        }
    }
    void DrawBitmap(int bitmap, int x, int y) override {
        GdkPixbuf* pixbuf = LoadPixbuf(ResourceKind::Bitmap, bitmap);
        if (!pixbuf)
            return;
        // The rectangle limits the fill to the bitmap's own area at (x, y). Save and restore keep
        // the pixbuf source from leaking into later drawing on the same context.
        cairo_save(m_cr);
        gdk_cairo_set_source_pixbuf(m_cr, pixbuf, x, y);
        cairo_rectangle(m_cr, x, y, gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf));
        cairo_fill(m_cr);
        cairo_restore(m_cr);
    }
    void DrawText(int x, int y, std::string_view text, Rgb colour) override {
        // The nearest to a fresh Windows device context: its bold system font, an opaque
        // white cell behind the text.
        cairo_save(m_cr);
        PangoLayout* layout = pango_cairo_create_layout(m_cr);
        PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
        // Absolute size in device units: 12 pixels, whatever the screen resolution.
        pango_font_description_set_absolute_size(font, 12 * PANGO_SCALE);
        pango_layout_set_font_description(layout, font);
        pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
        int w = 0, h = 0;
        pango_layout_get_pixel_size(layout, &w, &h);
        cairo_set_source_rgb(m_cr, 1, 1, 1);
        // Paints the white cell the size of the measured text first, then draws the text over it
        // in the given colour.
        cairo_rectangle(m_cr, x, y, w, h);
        cairo_fill(m_cr);
        cairo_set_source_rgb(m_cr, colour.r / 255.0, colour.g / 255.0, colour.b / 255.0);
        cairo_move_to(m_cr, x, y);
        pango_cairo_show_layout(m_cr, layout);
        pango_font_description_free(font);
        g_object_unref(layout);
        cairo_restore(m_cr);
    }

private:
    cairo_t* m_cr;
    int m_width;
    int m_height;
};

class GtkDialog final : public DialogImpl {
public:
    explicit GtkDialog(Dialog& owner) : DialogImpl(owner) {}

    ~GtkDialog() override {
        // Timers go first so no tick can reach a half-destroyed dialog. Removing each source also
        // frees its TimerTag through the destroy callback set in SetTimer.
        for (auto& [id, source] : m_timers)
            g_source_remove(source);
        // Non-null only if RunModal never got past its loop, since RunModal destroys the window
        // and clears this pointer itself.
        if (m_window)
            gtk_widget_destroy(m_window);
        if (m_css) {
            // The template font provider was added to the whole screen in Build, so it has to be
            // taken off the screen here.
            gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                         GTK_STYLE_PROVIDER(m_css));
            g_object_unref(m_css);
        }
        if (m_loop)
            g_main_loop_unref(m_loop);
    }

    int RunModal() override {
        // OnInitDialog runs after the widgets exist but before anything is shown, so its changes
        // to text, visibility and sizes appear in the first frame.
        Build();
        m_owner.OnInitDialog();
        for (Control& c : m_controls) {
            // A text control's label sits inside its clipping layout. The label is always shown,
            // and only the layout follows the control's visible flag.
            if (c.outer != c.widget)
                gtk_widget_show(c.widget);
            if (c.visible)
                gtk_widget_show(c.outer);
        }
        // The containers are shown one by one instead of with show_all, so hidden controls stay
        // hidden.
        gtk_widget_show(m_fixed);
        gtk_widget_show(m_events);
        gtk_widget_show(m_window);
        if (CurrentModalDriver())
            g_idle_add(&GtkDialog::RunDriver, this);
        m_loop = g_main_loop_new(nullptr, FALSE);
        // OnInitDialog may already have called EndDialog. Then the loop is not entered, and the
        // dialog is torn down at once.
        if (!m_ended)
            g_main_loop_run(m_loop);
        m_owner.OnDestroy();
        gtk_widget_destroy(m_window);
        m_window = nullptr;
        // Drains what is already pending without blocking, so queued callbacks that still point at
        // this object run while it exists. By now m_ended is set, so Close and the timers do
        // nothing.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return m_result;
    }

    void EndDialog(int result) override {
        // Only the first call counts. Its result is the one RunModal returns.
        if (m_ended)
            return;
        m_ended = true;
        m_result = result;
        // The loop is null when EndDialog is called during OnInitDialog. RunModal then sees
        // m_ended and skips the loop.
        if (m_loop)
            g_main_loop_quit(m_loop);
    }
    // As on Windows: posted messages and input before painting, painting before timers.
    void PostClose() override {
        // Default priority runs before the timers, which use the lower default-idle priority.
        // PostedClose keeps retrying while RedrawNow holds events.
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkDialog::PostedClose, this, nullptr);
    }
    void SetWindowTitle(std::string_view text) override {
        // The raw bytes are kept, so GetWindowTitle returns exactly what was set, not the repaired
        // UTF-8 shown in the title bar.
        m_title = text;
        gtk_window_set_title(GTK_WINDOW(m_window), ValidUtf8(m_title).c_str());
    }
    std::string GetWindowTitle() const override { return m_title; }
    Rect GetWindowRect() const override {
        int x = 0, y = 0;
        // The position comes from the window manager. The size is the stored client size.
        gtk_window_get_position(GTK_WINDOW(m_window), &x, &y);
        return {x, y, x + m_clientWidth, y + m_clientHeight};
    }
    Rect GetClientRect() const override { return {0, 0, m_clientWidth, m_clientHeight}; }
    void MoveWindow(const Rect& s) override {
        gtk_window_move(GTK_WINDOW(m_window), s.left, s.top);
        // The rectangle's width and height become the new client size.
        SetClientSize(s.Width(), s.Height());
    }
    bool IsMinimised() const override { return m_minimised; }
    void SetIcon(int icon) override {
        m_icon = icon;
        if (GdkPixbuf* pixbuf = LoadPixbuf(ResourceKind::Icon, icon))
            gtk_window_set_icon(GTK_WINDOW(m_window), pixbuf);
    }
    // A missing id, or a static id, is ignored.
    void SetItemText(int id, std::string_view text) override {
        Control* c = Find(id);
        if (!c)
            return;
        c->text = text;
        ApplyText(*c);
    }
    std::string GetItemText(int id) const override {
        const Control* c = Find(id);
        return c ? c->text : std::string();
    }
    void ShowItem(int id, bool show) override {
        Control* c = Find(id);
        if (!c)
            return;
        c->visible = show;
        // The outer widget is toggled, so a text control's clipping layout hides together with its
        // label.
        gtk_widget_set_visible(c->outer, show);
    }
    bool IsItemVisible(int id) const override {
        const Control* c = Find(id);
        return c && c->visible;
    }
    void EnableItem(int id, bool enable) override {
        if (Control* c = Find(id))
            gtk_widget_set_sensitive(c->widget, enable);
    }
    bool IsItemEnabled(int id) const override {
        const Control* c = Find(id);
        // Absent controls count as disabled.
        return c && gtk_widget_get_sensitive(c->widget);
    }
    Rect GetItemRect(int id) const override {
        const Control* c = Find(id);
        return c ? c->rect : Rect{};
    }
    void SetItemRect(int id, const Rect& r) override {
        Control* c = Find(id);
        if (!c)
            return;
        c->rect = r;
        // The size is set before the move. The fixed layout positions the outer widget, which is
        // the clip for text controls.
        SetSize(*c);
        gtk_fixed_move(GTK_FIXED(m_fixed), c->outer, r.left, r.top);
    }
    void SetItemFont(int id, const FontSpec& font) override {
        Control* c = Find(id);
        if (!c)
            return;
        c->font = font;
        AddCss(c->widget, FontCss(font));
        // A CSS provider on a style context styles only that widget. The label inside a button
        // therefore needs the font too.
        if (GTK_IS_BUTTON(c->widget))
            if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(c->widget)))
                AddCss(child, FontCss(font));
    }
    void SetItemBitmap(int id, int bitmap) override {
        Control* c = Find(id);
        // Calls are ignored unless the control is a picture. Icons use SetItemIcon instead.
        if (c && c->kind == ControlKind::Picture) {
            c->image = bitmap;
            ApplyImage(*c);
        }
    }
    void SetItemIcon(int id, int icon) override {
        Control* c = Find(id);
        if (c && c->kind == ControlKind::Icon) {
            c->image = icon;
            ApplyImage(*c);
        }
    }
    void SetWhiteBackground() override {
        m_white = true;
        // Text and group boxes get black text so they stay readable on the white fill, whatever
        // colour the theme gives.
        AddCss(m_fixed, "* { background-color: #ffffff; }");
        for (Control& c : m_controls)
            if (c.kind == ControlKind::Text || c.kind == ControlKind::GroupBox)
                AddCss(c.widget, "* { color: #000000; }");
        gtk_widget_queue_draw(m_window);
    }
    bool AppendSystemMenuItem(unsigned command, std::string_view text,
                              bool separatorFirst) override {
        // Command 0 marks a separator. ButtonPress draws every 0 entry that way.
        if (separatorFirst)
            m_menu.push_back({0, {}});
        m_menu.push_back({command, std::string(text)});
        return true;
    }
    void SetTimer(unsigned timerId, unsigned ms) override {
        // Setting an id that is already running replaces that timer.
        KillTimer(timerId);
        auto* tag = new TimerTag{this, timerId};
        // The timers run at default-idle priority, below drawing and posted closes. Each timer's
        // TimerTag is freed by the destroy callback when the source is removed.
        m_timers[timerId] = g_timeout_add_full(
            G_PRIORITY_DEFAULT_IDLE, ScaledTimerPeriod(ms), &GtkDialog::TimerFired, tag,
            [](gpointer p) { delete static_cast<TimerTag*>(p); });
    }
    void KillTimer(unsigned timerId) override {
        if (auto it = m_timers.find(timerId); it != m_timers.end()) {
            // Removing the source runs its destroy callback, which deletes the TimerTag.
            g_source_remove(it->second);
            m_timers.erase(it);
        }
    }
    void RedrawNow() override {
        // Draws what is due; timers, posted closes and input wait (input is dropped).
        m_holding = true;
        gtk_widget_queue_draw(m_window);
        // Button, key and delete events reaching GDK during the redraw are thrown away by
        // FilterInput.
        gdk_event_handler_set(&GtkDialog::FilterInput, nullptr, nullptr);
        // Runs without blocking until nothing is dispatched. At most 200 rounds are run, which
        // bounds the loop if sources keep firing.
        for (int i = 0; i < 200 && g_main_context_iteration(nullptr, FALSE); ++i) {
        }
        // Puts back the normal handler, which passes every event to GTK.
        gdk_event_handler_set(&GtkDialog::PassEvent, nullptr, nullptr);
        m_holding = false;
    }
    void Invalidate() override { gtk_widget_queue_draw(m_window); }

    bool Click(int id) override {
        Control* c = Find(id);
        // Fails when the dialog has ended, or the control is missing, not a button, hidden or
        // disabled. Otherwise the clicked signal goes through Clicked to OnCommand, as a real
        // click would.
        if (m_ended || !c || !GTK_IS_BUTTON(c->widget) || !c->visible ||
            !gtk_widget_get_sensitive(c->widget))
            return false;
        gtk_button_clicked(GTK_BUTTON(c->widget));
        return true;
    }
    void SysCommand(unsigned command) override {
        // The owner is asked first. If it handles the command, nothing else happens.
        if (m_ended || m_owner.OnSysCommand(command))
            return;
        // The low four bits are masked off before matching, e.g. 0xF061 matches the 0xF060 case.
        // One case asks the owner to cancel, the other iconifies the window, and any other value
        // is ignored.
        switch (command & 0xFFF0) {
        case 0xF060:
            m_owner.OnCommand(kIdCancel);
            break;
        case 0xF020:
            gtk_window_iconify(GTK_WINDOW(m_window));
            break;
        default:
            break;
        }
    }
    void Close() override {
        // Closing is only a request: the owner gets kIdCancel and decides whether to end.
        if (!m_ended)
            m_owner.OnCommand(kIdCancel);
    }
    bool IsEnded() const override { return m_ended; }
    int Result() const override { return m_result; }
    std::optional<FontSpec> ItemFont(int id) const override {
        const Control* c = Find(id);
        // Empty both for an unknown id and for a control whose font was never set through
        // SetItemFont.
        return c ? c->font : std::nullopt;
    }
    int ItemImage(int id) const override {
        const Control* c = Find(id);
        return c ? c->image : 0;
    }
    int PaintCount() const override { return m_paints; }
    std::string ShownItemText(int id) const override {
        const Control* c = Find(id);
        if (!c)
            return {};
        // Returns what GTK holds for labels and buttons, after the mnemonic and UTF-8 conversion.
        // Group boxes, images and frames return the stored text.
        if (GTK_IS_LABEL(c->widget))
            return gtk_label_get_text(GTK_LABEL(c->widget));
        if (GTK_IS_BUTTON(c->widget))
            return gtk_button_get_label(GTK_BUTTON(c->widget));
        return c->text;
    }
    int WindowIcon() const override { return m_icon; }
    bool HasWhiteBackground() const override { return m_white; }
    std::vector<dialog_test::MenuItem> SystemMenu() const override { return m_menu; }
    bool CaptureClient(dialog_test::Image& image) override {
        // An empty client area cannot back an image surface, so nothing is captured.
        if (m_clientWidth <= 0 || m_clientHeight <= 0)
            return false;
        cairo_surface_t* surface =
            cairo_image_surface_create(CAIRO_FORMAT_RGB24, m_clientWidth, m_clientHeight);
        cairo_t* cr = cairo_create(surface);
        // The whole window is drawn into the offscreen surface. Flushing then makes the pixel data
        // readable.
        gtk_widget_draw(m_window, cr);
        cairo_destroy(cr);
        cairo_surface_flush(surface);
        image.width = m_clientWidth;
        image.height = m_clientHeight;
        image.pixels.resize(static_cast<std::size_t>(m_clientWidth) *
                            static_cast<std::size_t>(m_clientHeight));
        const unsigned char* data = cairo_image_surface_get_data(surface);
        int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < m_clientHeight; ++y) {
            // Rows are reached through the stride, which may be wider than width times 4.
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + y * stride);
            for (int x = 0; x < m_clientWidth; ++x)
                image.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(m_clientWidth) +
                             static_cast<std::size_t>(x)] = row[x] & 0x00FFFFFFu;
        }
        cairo_surface_destroy(surface);
        return true;
    }
    NativeHandle WindowHandle() const override { return reinterpret_cast<NativeHandle>(m_window); }
    void Pump(unsigned ms) override {
        // The deadline is in microseconds, e.g. ms = 50 gives now + 50000.
        gint64 until = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
        while (!m_ended && g_get_monotonic_time() < until) {
            // Sleeps 2 ms when nothing was ready, so the wait does not spin. The wait stops early
            // once the dialog ends.
            if (!g_main_context_iteration(nullptr, FALSE))
                g_usleep(2000);
        }
    }

private:
    struct Control {
        // This id is never matched by Find, so such controls cannot be reached by id.
        int id = kIdStatic;
        ControlKind kind = ControlKind::Text;
        std::string text;
        bool visible = true;
        int image = 0;
        // Pixel rectangle relative to the fixed layout, converted from dialog units in Build.
        Rect rect;
        // Set only by SetItemFont. ApplyText reads it to restyle button labels.
        std::optional<FontSpec> font;
        GtkWidget* widget = nullptr;
        GtkWidget* outer = nullptr; // what the fixed layout holds: the widget or its clip
    };
    struct TimerTag {
        GtkDialog* self;
        unsigned id;
    };

    Control* Find(int id) {
        for (Control& c : m_controls)
            if (c.id == id && id != kIdStatic)
                return &c;
        return nullptr;
    }
    // Shares the lookup with the non-const overload. The cast only drops const for the search.
    const Control* Find(int id) const { return const_cast<GtkDialog*>(this)->Find(id); }

    void SetSize(Control& c) {
        if (c.outer != c.widget) {
            // The clip takes the full rectangle. The label is fixed only in width and keeps its
            // natural height, so it wraps at the width and grows downward, and the clip cuts off
            // the rest.
            gtk_widget_set_size_request(c.outer, c.rect.Width(), c.rect.Height());
            gtk_widget_set_size_request(c.widget, c.rect.Width(), -1);
        } else {
            gtk_widget_set_size_request(c.widget, c.rect.Width(), c.rect.Height());
        }
    }

    void SetClientSize(int width, int height) {
        m_clientWidth = width;
        m_clientHeight = height;
        // The size request on the fixed layout sets the content size. The window is resized to
        // match, since it is not resizable by the user.
        gtk_widget_set_size_request(m_fixed, width, height);
        gtk_window_resize(GTK_WINDOW(m_window), width, height);
    }

    void Build() {
        const DialogTemplate& t = m_owner.Template();
        m_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        m_title = t.caption;
        gtk_window_set_title(GTK_WINDOW(m_window), m_title.c_str());
        gtk_window_set_resizable(GTK_WINDOW(m_window), FALSE);
        gtk_window_set_type_hint(GTK_WINDOW(m_window), GDK_WINDOW_TYPE_HINT_DIALOG);
        // With a parent that has a native window, the dialog stays above it and is modal to it.
        if (Dialog* p = m_owner.Parent(); p && p->Impl()) {
            auto* parent = static_cast<GtkDialog*>(p->Impl());
            gtk_window_set_transient_for(GTK_WINDOW(m_window), GTK_WINDOW(parent->m_window));
            gtk_window_set_modal(GTK_WINDOW(m_window), TRUE);
        }
        // The template's font for everything in the window; the provider is the dialog's and
        // goes with it (left on the screen, they would pile up with every dialog).
        std::string css = std::string("* { font-family: \"") + t.fontFace +
                          "\", Sans; font-size: " + std::to_string(t.fontPoints) +
                          "pt; } button { padding: 0; min-height: 0; min-width: 0; }";
        // The provider lives on the whole screen at one below application priority, so each
        // widget's own AddCss fonts win. Zero button padding and minimum sizes let buttons fit the
        // template's small rectangles.
        m_css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(m_css, css.c_str(), -1, nullptr);
        gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                  GTK_STYLE_PROVIDER(m_css),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION - 1);

        // The event box gives the dialog surface a window that receives button presses for the
        // right-click menu. The fixed layout inside it has none of its own.
        m_events = gtk_event_box_new();
        gtk_container_add(GTK_CONTAINER(m_window), m_events);
        m_fixed = gtk_fixed_new();
        gtk_widget_set_has_window(m_fixed, FALSE);
        gtk_container_add(GTK_CONTAINER(m_events), m_fixed);
        // Size and origin are converted separately: the size from a zero origin, the position with
        // a zero size.
        Rect client = DialogUnitsToPixels(0, 0, t.cx, t.cy);
        Rect origin = DialogUnitsToPixels(t.x, t.y, 0, 0);
        // The move is a request to the window manager. GetWindowRect later reads back where the
        // window really is.
        gtk_window_move(GTK_WINDOW(m_window), origin.left, origin.top);
        SetClientSize(client.Width(), client.Height());

        // The draw handler runs before the children draw, so OnPaint draws under the controls.
        g_signal_connect(m_fixed, "draw", G_CALLBACK(&GtkDialog::Draw), this);
        g_signal_connect(m_window, "delete-event", G_CALLBACK(&GtkDialog::DeleteEvent), this);
        g_signal_connect(m_window, "key-press-event", G_CALLBACK(&GtkDialog::KeyPress), this);
        g_signal_connect(m_window, "window-state-event", G_CALLBACK(&GtkDialog::StateEvent), this);
        g_signal_connect(m_events, "button-press-event", G_CALLBACK(&GtkDialog::ButtonPress), this);

        for (const DialogControl& d : t.controls) {
            Control c;
            c.id = d.id;
            c.kind = d.kind;
            // A null template text becomes empty.
            c.text = d.text ? d.text : "";
            c.visible = d.visible;
            c.image = d.image;
            c.rect = DialogUnitsToPixels(d.x, d.y, d.cx, d.cy);
            c.widget = MakeWidget(c, d.id);
            c.outer = c.widget;
            if (c.kind == ControlKind::Text) {
                // A static control clips its text to its rectangle; a label grows with it,
                // and with it the window. The layout keeps the rectangle and clips.
                c.outer = gtk_layout_new(nullptr, nullptr);
                gtk_layout_put(GTK_LAYOUT(c.outer), c.widget, 0, 0);
            }
            m_controls.push_back(std::move(c));
        }
        // A second pass, once the vector no longer grows. Pictures and icons skip SetSize because
        // ApplyImage has already sized them to their image.
        for (Control& c : m_controls) {
            ApplyText(c);
            ApplyImage(c);
            if (c.kind != ControlKind::Picture && c.kind != ControlKind::Icon)
                SetSize(c);
            gtk_fixed_put(GTK_FIXED(m_fixed), c.outer, c.rect.left, c.rect.top);
            if (c.kind == ControlKind::DefPushButton) {
                gtk_widget_set_can_default(c.widget, TRUE);
                // The default button receives the window default, and its id becomes the one Enter
                // sends through KeyPress.
                gtk_window_set_default(GTK_WINDOW(m_window), c.widget);
                m_defaultId = c.id;
            }
        }
    }

    GtkWidget* MakeWidget(const Control& c, int id) {
        switch (c.kind) {
        case ControlKind::Text: {
            GtkWidget* label = gtk_label_new(nullptr);
            // Text is aligned to the top-left. It wraps at word breaks and breaks inside a word
            // only when the word is too long for the line.
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            gtk_label_set_yalign(GTK_LABEL(label), 0);
            gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
            return label;
        }
        case ControlKind::Picture:
        case ControlKind::Icon:
            return gtk_image_new();
        case ControlKind::BlackFrame:
        case ControlKind::BlackRect: {
            GtkWidget* area = gtk_drawing_area_new();
            // Both kinds draw in black: the rect kind fills the area, the frame kind strokes its
            // border.
            g_signal_connect(area, "draw",
                             G_CALLBACK(c.kind == ControlKind::BlackRect ? &GtkDialog::DrawRect
                                                                         : &GtkDialog::DrawFrame),
                             nullptr);
            return area;
        }
        case ControlKind::GroupBox:
            return gtk_frame_new(nullptr);
        case ControlKind::PushButton:
        case ControlKind::DefPushButton: {
            GtkWidget* button = gtk_button_new_with_mnemonic("");
            // The control id is stored on the button so Clicked can report it.
            g_object_set_data(G_OBJECT(button), "velarv-id", GINT_TO_POINTER(id));
            g_signal_connect(button, "clicked", G_CALLBACK(&GtkDialog::Clicked), this);
            return button;
        }
        }
        // Any other kind gets a plain empty label.
        return gtk_label_new(nullptr);
    }

    void ApplyText(Control& c) {
        // Conversion order matters: Mnemonic first turns "&" into "_", then invalid bytes are
        // replaced.
        std::string shown = ValidUtf8(Mnemonic(c.text));
        switch (c.kind) {
        case ControlKind::Text:
            gtk_label_set_text_with_mnemonic(GTK_LABEL(c.widget), shown.c_str());
            break;
        case ControlKind::PushButton:
        case ControlKind::DefPushButton:
            gtk_button_set_label(GTK_BUTTON(c.widget), shown.c_str());
            gtk_button_set_use_underline(GTK_BUTTON(c.widget), TRUE);
            // The button's label child is styled again after the label is set, so a font given
            // earlier still applies to the shown text.
            if (c.font)
                if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(c.widget)))
                    AddCss(child, FontCss(*c.font));
            break;
        case ControlKind::GroupBox:
            gtk_frame_set_label(GTK_FRAME(c.widget),
                                c.text.empty() ? nullptr : ValidUtf8(c.text).c_str());
            break;
        default:
            break;
        }
    }

    // Image controls take their image's size, as static controls do on Windows.
    void ApplyImage(Control& c) {
        if (c.kind != ControlKind::Picture && c.kind != ControlKind::Icon)
            return;
        GdkPixbuf* pixbuf = LoadPixbuf(
            c.kind == ControlKind::Picture ? ResourceKind::Bitmap : ResourceKind::Icon, c.image);
        if (!pixbuf)
            return;
        gtk_image_set_from_pixbuf(GTK_IMAGE(c.widget), pixbuf);
        // The rectangle is resized to the image. Trace: a 48×48 bitmap at left 10 gives right 58.
        // A missing image leaves both rectangle and widget as they were.
        c.rect.right = c.rect.left + gdk_pixbuf_get_width(pixbuf);
        c.rect.bottom = c.rect.top + gdk_pixbuf_get_height(pixbuf);
        gtk_widget_set_size_request(c.widget, c.rect.Width(), c.rect.Height());
    }

    static gboolean RunDriver(gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        // Runs once, and only if the dialog has not ended before the loop reached it.
        if (const ModalDriver* driver = CurrentModalDriver(); driver && !self->m_ended)
            (*driver)(self->m_owner);
        return G_SOURCE_REMOVE;
    }
    static gboolean PostedClose(gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        // While RedrawNow holds events, CONTINUE keeps the close queued for a later turn of the
        // loop.
        if (self->m_holding)
            return G_SOURCE_CONTINUE;
        self->Close();
        return G_SOURCE_REMOVE;
    }
    static gboolean TimerFired(gpointer data) {
        auto* tag = static_cast<TimerTag*>(data);
        // A tick that comes while held or after the end is lost, not deferred. The source stays
        // until KillTimer or the destructor removes it.
        if (!tag->self->m_holding && !tag->self->m_ended)
            tag->self->m_owner.OnTimer(tag->id);
        return G_SOURCE_CONTINUE;
    }
    static void PassEvent(GdkEvent* event, gpointer) { gtk_main_do_event(event); }
    // Input and delete requests are swallowed. Everything else, drawing included, still reaches
    // GTK.
    static void FilterInput(GdkEvent* event, gpointer) {
        switch (event->type) {
        case GDK_BUTTON_PRESS:
        case GDK_2BUTTON_PRESS:
        case GDK_3BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE:
        case GDK_DELETE:
            return;
        default:
            gtk_main_do_event(event);
        }
    }
    static gboolean Draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        // Counts every paint of the dialog surface, as PaintCount reports.
        ++self->m_paints;
        if (self->m_white) {
            cairo_set_source_rgb(cr, 1, 1, 1);
            cairo_paint(cr);
        }
        CairoPaint paint(cr, gtk_widget_get_allocated_width(widget),
                         gtk_widget_get_allocated_height(widget));
        self->m_owner.OnPaint(paint);
        // FALSE lets drawing continue, so the child controls are drawn after OnPaint.
        return FALSE; // the controls draw over it
    }
    static gboolean DrawFrame(GtkWidget* widget, cairo_t* cr, gpointer) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_set_line_width(cr, 1);
        // The half-pixel offsets put a 1-pixel line exactly on the pixel grid inside the widget.
        cairo_rectangle(cr, 0.5, 0.5, gtk_widget_get_allocated_width(widget) - 1,
                        gtk_widget_get_allocated_height(widget) - 1);
        cairo_stroke(cr);
        return TRUE;
    }
    static gboolean DrawRect(GtkWidget*, cairo_t* cr, gpointer) {
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_paint(cr);
        return TRUE;
    }
    static void Clicked(GtkButton* button, gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        if (!self->m_ended)
            self->m_owner.OnCommand(
                GPOINTER_TO_INT(g_object_get_data(G_OBJECT(button), "velarv-id")));
    }
    static gboolean DeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<GtkDialog*>(data)->Close();
        // Returning TRUE keeps GTK from destroying the window. Closing becomes a cancel command
        // the owner may refuse.
        return TRUE; // the dialog decides
    }
    static gboolean KeyPress(GtkWidget*, GdkEventKey* event, gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        if (event->keyval == GDK_KEY_Escape) {
            self->Close();
            return TRUE;
        }
        if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) {
            // Enter sends the default button's id, or kIdOk when the template has no default push
            // button.
            self->m_owner.OnCommand(self->m_defaultId);
            return TRUE;
        }
        return FALSE;
    }
    static gboolean StateEvent(GtkWidget*, GdkEventWindowState* event, gpointer data) {
        static_cast<GtkDialog*>(data)->m_minimised =
            (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    // The window menu's own items, on a right click anywhere on the dialog's surface.
    static gboolean ButtonPress(GtkWidget*, GdkEventButton* event, gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        // Only a single press of button 3, and only when menu items exist, opens the menu.
        if (event->type != GDK_BUTTON_PRESS || event->button != 3 || self->m_menu.empty())
            return FALSE;
        GtkWidget* menu = gtk_menu_new();
        for (const dialog_test::MenuItem& item : self->m_menu) {
            GtkWidget* entry = item.command == 0
                                   ? gtk_separator_menu_item_new()
                                   : gtk_menu_item_new_with_mnemonic(Mnemonic(item.text).c_str());
            if (item.command != 0) {
                g_object_set_data(G_OBJECT(entry), "velarv-command",
                                  GUINT_TO_POINTER(item.command));
                g_signal_connect(entry, "activate", G_CALLBACK(&GtkDialog::MenuChosen), self);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        }
        gtk_widget_show_all(menu);
        // Attaching the menu to the window ties the menu's life to the window's.
        gtk_menu_attach_to_widget(GTK_MENU(menu), self->m_window, nullptr);
        gtk_menu_popup_at_pointer(GTK_MENU(menu), reinterpret_cast<GdkEvent*>(event));
        return TRUE;
    }
    static void MenuChosen(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<GtkDialog*>(data);
        // Menu choices follow the same path as a system command, so the owner sees them first.
        self->SysCommand(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(item), "velarv-command")));
    }

    GtkWidget* m_window = nullptr;
    GtkWidget* m_events = nullptr;
    GtkWidget* m_fixed = nullptr;
    GMainLoop* m_loop = nullptr;
    GtkCssProvider* m_css = nullptr;
    std::vector<Control> m_controls;
    std::map<unsigned, guint> m_timers;
    std::vector<dialog_test::MenuItem> m_menu;
    std::string m_title;
    int m_clientWidth = 0;
    int m_clientHeight = 0;
    int m_icon = 0;
    int m_result = 0;
    // Enter sends this id unless Build finds a default push button.
    int m_defaultId = kIdOk;
    int m_paints = 0;
    bool m_white = false;
    bool m_minimised = false;
    bool m_ended = false;
    // Set only during RedrawNow. Timers and posted closes read it.
    bool m_holding = false;
};

} // namespace

// Nothing to set up in advance: GTK is started lazily by GtkReady.
void InitDialogSystem() {}

std::unique_ptr<DialogImpl> MakeNativeDialog(Dialog& owner) {
    // Returns null when gtk_init_check fails, for example with no display.
    if (!GtkReady())
        return nullptr;
    return std::make_unique<GtkDialog>(owner);
}

// Programs here carry no resource section: everything comes from RegisterResources.
std::string LoadModuleString(int) {
    return {};
}
bool GetModuleBitmapSize(int, int&, int&) {
    // The out parameters are left untouched.
    return false;
}

} // namespace os
