// The GTK window's own look (Linux only): what GTK really shows, read from its widgets.
#include "os/dialog.h"
#include "os/dialog_test.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <array>
#include <string>

namespace {

namespace dt = os::dialog_test;

// Control ids that the tests pass to SetItemText, SetItemFont and GetItemRect.
constexpr int kIdText = 1001;
constexpr int kIdTable = 1002;

const std::array<os::DialogControl, 3> kControls = {{
    {kIdText, os::ControlKind::Text, "text", 10, 10, 100, 20},
    {kIdTable, os::ControlKind::Text, "B: 02.10", 10, 34, 100, 20},
    {os::kIdOk, os::ControlKind::DefPushButton, "OK", 100, 58, 50, 14, true, 0, true},
}};

// Builds the test dialog with the three controls; the face is a parameter so one test can use a
// font family the screen does not use.
os::DialogTemplate Template(const char* face = "MS Sans Serif") {
    os::DialogTemplate t;
    t.id = 200;
    t.caption = "GTK test";
    t.cx = 160;
    t.cy = 80;
    t.fontFace = face;
    t.controls = kControls;
    return t;
}

// The family of the font GTK resolves for a fresh label with only the screen's styles.
std::string ScreenFontFamily() {
    // g_object_ref_sink takes ownership of the floating label so the unref below frees it; the
    // label never joins a window, so only screen-wide styles apply to it.
    GtkWidget* label = g_object_ref_sink(gtk_label_new("x"));
    PangoFontDescription* font = nullptr;
    // GTK returns a copy of the font description, which this function frees.
    gtk_style_context_get(gtk_widget_get_style_context(label), GTK_STATE_FLAG_NORMAL,
                          GTK_STYLE_PROPERTY_FONT, &font, nullptr);
    std::string family = font && pango_font_description_get_family(font)
                             ? pango_font_description_get_family(font)
                             : "";
    if (font)
        pango_font_description_free(font);
    g_object_unref(label);
    return family;
}

// Depth-first search returning the first label whose text is exactly equal; g_list_free frees only
// the list, not the widgets in it.
GtkWidget* FindLabel(GtkWidget* widget, const char* text) {
    if (GTK_IS_LABEL(widget) && std::string(gtk_label_get_text(GTK_LABEL(widget))) == text)
        return widget;
    if (!GTK_IS_CONTAINER(widget))
        return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* c = children; c && !found; c = c->next)
        found = FindLabel(static_cast<GtkWidget*>(c->data), text);
    g_list_free(children);
    return found;
}

class GtkWindowLook : public ::testing::Test {
protected:
    void SetUp() override {
        // The native backend makes DoModal build real GTK widgets, which the tests then inspect.
        os::SetDialogBackend(os::DialogBackend::Native);
        os::InitDialogSystem();
    }
    // Clearing the driver keeps a later test from running this test's lambda.
    void TearDown() override { os::SetModalDriver({}); }
};

TEST_F(GtkWindowLook, LongTextIsClippedAndTheWindowKeepsItsSize) {
    os::Dialog dialog(Template());
    os::SetModalDriver([](os::Dialog& d) {
        auto* window = reinterpret_cast<GtkWidget*>(dt::WindowHandle(d));
        // Pumping lets GTK finish layout before the height is taken.
        dt::Pump(d, 100);
        const int height = gtk_widget_get_allocated_height(window);
        std::string text;
        for (int i = 0; i < 60; ++i)
            text += "line " + std::to_string(i) + "\r\n";
        d.SetItemText(kIdText, text);
        dt::Pump(d, 200);
        EXPECT_EQ(gtk_widget_get_allocated_height(window), height);
        EXPECT_EQ(gtk_widget_get_allocated_height(window), d.GetClientRect().Height());
        // The text's own box keeps its rectangle: the lines beyond it are cut off.
        GtkWidget* label = FindLabel(window, "line 0\nline 1\nline 2\nline 3\nline 4\nline 5\n"
                                             "line 6\nline 7\nline 8\nline 9\nline 10\n"
                                             "line 11\nline 12\nline 13\nline 14\nline 15\n"
                                             "line 16\nline 17\nline 18\nline 19\nline 20\n"
                                             "line 21\nline 22\nline 23\nline 24\nline 25\n"
                                             "line 26\nline 27\nline 28\nline 29\nline 30\n"
                                             "line 31\nline 32\nline 33\nline 34\nline 35\n"
                                             "line 36\nline 37\nline 38\nline 39\nline 40\n"
                                             "line 41\nline 42\nline 43\nline 44\nline 45\n"
                                             "line 46\nline 47\nline 48\nline 49\nline 50\n"
                                             "line 51\nline 52\nline 53\nline 54\nline 55\n"
                                             "line 56\nline 57\nline 58\nline 59\n");
        ASSERT_NE(label, nullptr);
        GtkWidget* box = gtk_widget_get_parent(label);
        // The label's parent box keeps the height of the control's rectangle while its text grows.
        EXPECT_EQ(gtk_widget_get_allocated_height(box), d.GetItemRect(kIdText).Height());
        // Ending the dialog lets DoModal return once the lambda is done.
        d.EndDialog(0);
    });
    dialog.DoModal();
}

TEST_F(GtkWindowLook, CourierTableFontIsMonospace) {
    os::Dialog dialog(Template());
    os::SetModalDriver([](os::Dialog& d) {
        // The check is on the family Pango actually used for the first run of the label, which
        // must be monospace whatever its name.
        d.SetItemFont(kIdTable, {"Courier", 15, 300});
        dt::Pump(d, 50);
        GtkWidget* label = FindLabel(reinterpret_cast<GtkWidget*>(dt::WindowHandle(d)), "B: 02.10");
        ASSERT_NE(label, nullptr);
        PangoLayout* layout = gtk_label_get_layout(GTK_LABEL(label));
        PangoLayoutIter* iter = pango_layout_get_iter(layout);
        PangoLayoutRun* run = pango_layout_iter_get_run_readonly(iter);
        ASSERT_NE(run, nullptr);
        PangoFontFace* face = pango_font_get_face(run->item->analysis.font);
        ASSERT_NE(face, nullptr);
        PangoFontFamily* family = pango_font_face_get_family(face);
        EXPECT_TRUE(pango_font_family_is_monospace(family)) << pango_font_family_get_name(family);
        // The iterator is freed here; the layout belongs to the label and is not freed.
        pango_layout_iter_free(iter);
        d.EndDialog(0);
    });
    dialog.DoModal();
}

TEST_F(GtkWindowLook, TheTemplateFontGoesWithTheDialog) {
    // The screen font family is read before, during and after the dialog: the template face must
    // apply only while the dialog exists.
    const std::string before = ScreenFontFamily();
    std::string during;
    {
        os::Dialog dialog(Template("Velarv Test Face"));
        os::SetModalDriver([&](os::Dialog& d) {
            during = ScreenFontFamily();
            d.EndDialog(0);
        });
        dialog.DoModal();
    }
    EXPECT_EQ(during.rfind("Velarv Test Face", 0), 0u) << during;
    EXPECT_EQ(ScreenFontFamily(), before);
    // The face must not already be the screen default, or the checks above would prove nothing.
    EXPECT_EQ(before.find("Velarv Test Face"), std::string::npos) << before;
}

} // namespace
