/*
 * Shows a modal GTK open-file dialog that starts in folder and offers two filters: one named
 * patternName that matches pattern, and one that matches all files. It returns the chosen path, or
 * nothing when GTK cannot start, the user cancels, or no filename is available. GTK is initialised
 * on each call, so the caller needs no setup of its own.
 */
#include "os/file_chooser.h"

#include <gtk/gtk.h>

namespace os {

std::optional<std::string> ChooseFileToOpen(const std::string& title, const std::string& folder,
                                            const std::string& patternName,
                                            const std::string& pattern) {
    // Fails without a usable display, so no dialog is ever created.
    if (!gtk_init_check(nullptr, nullptr))
        return std::nullopt;
    GtkWidget* chooser =
        gtk_file_chooser_dialog_new(title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel",
                                    GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    GtkFileFilter* matching = gtk_file_filter_new();
    gtk_file_filter_set_name(matching, patternName.c_str());
    gtk_file_filter_add_pattern(matching, pattern.c_str());
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), matching);
    GtkFileFilter* all = gtk_file_filter_new();
    gtk_file_filter_set_name(all, "All files");
    gtk_file_filter_add_pattern(all, "*");
    gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), all);

    std::optional<std::string> chosen;
    if (gtk_dialog_run(GTK_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
        if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
            // Copied into the std::string before g_free, because GTK allocated the name.
            chosen = file;
            g_free(file);
        }
    }
    gtk_widget_destroy(chooser);
    // Let the chooser's window go before the program's own one appears.
    while (gtk_events_pending())
        gtk_main_iteration();
    return chosen;
}

} // namespace os
