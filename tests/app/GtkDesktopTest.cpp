/*
 * Runs GtkDesktop against a real display and checks its clipboard, theme and file dialogs through
 * GTK itself. GTK must be initialised before the tests start. Clipboard transfers and dialogs
 * progress only while the main loop turns, so the tests drive it with MainQueue::runUntil, either
 * until a condition holds or, with a condition that is never true, for a fixed time. The theme
 * tests read back a setting that belongs to the whole process, so its value carries over from one
 * test to the next.
 */
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/GtkDesktop.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

// Callbacks for the tests in which no file or folder is chosen.
GtkDesktop::Choices ignoreChoices() {
    return {[](const std::vector<std::filesystem::path>&) {}, [](const std::filesystem::path&) {}};
}

// A second connection to the same X server: another clipboard owner, as a
// separate program would be.
struct OtherClient {
    // Null when the display cannot be opened, which is why the tests assert on it before use and
    // the destructor checks it before closing.
    GdkDisplay* display = gdk_display_open(g_getenv("DISPLAY"));
    ~OtherClient() {
        if (display) gdk_display_close(display);
    }
};

}  // namespace

TEST(GtkDesktop, CopyThenPasteRoundTrips) {
    GtkDesktop desktop(nullptr, ignoreChoices());
    // Covers text beyond ASCII, an empty string, line breaks with a tab, and 200000 bytes, large
    // enough to show up a transfer that is cut off.
    for (const std::string& text :
         std::vector<std::string>{"Привет, мир", "", "line one\nline two\t✓", std::string(200000, 'z')}) {
        desktop.copy(text);
        EXPECT_EQ(desktop.paste(), text) << text.size();
    }
}

TEST(GtkDesktop, PastesWhatAnotherProgramCopied) {
    OtherClient other;
    ASSERT_NE(other.display, nullptr);
    GtkDesktop desktop(nullptr, ignoreChoices());
    gdk_clipboard_set_text(gdk_display_get_clipboard(other.display), "из другой программы");
    // Ownership moves through the X server; give it a moment.
    MainQueue::runUntil([] { return false; }, 200ms);
    EXPECT_EQ(desktop.paste(), "из другой программы");

    // Now the other direction: this program owns the clipboard and the second connection reads it.
    // The loop has to turn here as well, since this process answers the other client's request for
    // the text.
    desktop.copy("обратно");
    MainQueue::runUntil([] { return false; }, 200ms);
    std::string seen;
    bool done = false;
    struct Read {
        std::string* seen;
        bool* done;
    } read{&seen, &done};
    // The read finishes in a callback that runs only while the loop turns, in the runUntil below.
    // A C callback cannot capture, so pointers to the two locals travel in `read`.
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(other.display), nullptr,
        [](GObject* clipboard, GAsyncResult* result, gpointer data) {
            auto* into = static_cast<Read*>(data);
            // Null on failure, which is recorded as an empty string and so fails the comparison
            // below.
            g_autofree char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr);
            *into->seen = text ? text : "";
            *into->done = true;
        },
        &read);
    ASSERT_TRUE(MainQueue::runUntil([&] { return done; }, 3s));
    EXPECT_EQ(seen, "обратно");
}

TEST(GtkDesktop, PasteOfAnEmptyClipboardIsEmpty) {
    OtherClient other;
    ASSERT_NE(other.display, nullptr);
    // Another client takes the clipboard and offers no text at all.
    g_autoptr(GdkContentProvider) image =
        gdk_content_provider_new_for_bytes("image/png", g_bytes_new_static("\x89PNG", 4));
    gdk_clipboard_set_content(gdk_display_get_clipboard(other.display), image);
    MainQueue::runUntil([] { return false; }, 200ms);
    GtkDesktop desktop(nullptr, ignoreChoices());
    // An empty answer alone is not enough: a paste that waited a long time for text that never
    // comes would also return "". The limit makes sure that it gives up or notices in under 2.5
    // seconds.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop.paste(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(GtkDesktop, ThemeSwitchesBetweenDarkAndLight) {
    GtkDesktop desktop(nullptr, ignoreChoices());
    // Reads the process-wide GTK setting rather than asking GtkDesktop, so the test sees what
    // widgets see.
    const auto dark = [] {
        gboolean value = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &value, nullptr);
        return value == TRUE;
    };
    desktop.theme(true);
    EXPECT_TRUE(dark());
    desktop.theme(false);
    EXPECT_FALSE(dark());
}

// The page learns the system's preference from this setting: after a dark
// choice, following the system must bring back what the system said, which
// here is dark (as from the desktop's own settings), not the last choice.
TEST(GtkDesktop, FollowingTheSystemAgainDropsTheProgramsOwnChoice) {
    GtkDesktop desktop(nullptr, ignoreChoices());
    const auto dark = [] {
        gboolean value = FALSE;
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &value, nullptr);
        return value == TRUE;
    };
    // Taken first as the baseline, since the system's value is not known in advance. The choice
    // that follows is its opposite; a choice equal to it would let the last check pass even if the
    // choice had stuck.
    desktop.theme(std::nullopt);
    const bool system = dark();
    desktop.theme(!system);
    EXPECT_EQ(dark(), !system);
    desktop.theme(std::nullopt);
    EXPECT_EQ(dark(), system);
}

namespace {

// The dialog a native chooser shows where no portal is in use.
GtkFileChooser* openChooser() {
    GtkFileChooser* found = nullptr;
    // Polls the toplevel windows for up to 5 seconds and leaves null if no dialog appears. Hidden
    // dialogs are passed over, so one cancelled earlier is not mistaken for the new one.
    MainQueue::runUntil(
        [&] {
            GListModel* windows = gtk_window_get_toplevels();
            for (guint index = 0; index < g_list_model_get_n_items(windows) && !found; ++index) {
                // The list hands out a reference that is dropped at the end of each round, so the
                // pointer returned is borrowed; a caller that needs the dialog to outlive its
                // closing must take its own.
                g_autoptr(GObject) window = G_OBJECT(g_list_model_get_item(windows, index));
                if (GTK_IS_FILE_CHOOSER_DIALOG(window) && gtk_widget_get_visible(GTK_WIDGET(window))) {
                    found = GTK_FILE_CHOOSER(window);
                }
            }
            return found != nullptr;
        },
        5s);
    return found;
}

std::vector<std::string> filterNames(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    // Both the list and each item in it come with a reference of their own, released here
    // automatically.
    g_autoptr(GListModel) filters = gtk_file_chooser_get_filters(chooser);
    for (guint index = 0; index < g_list_model_get_n_items(filters); ++index) {
        g_autoptr(GtkFileFilter) filter = GTK_FILE_FILTER(g_list_model_get_item(filters, index));
        names.emplace_back(gtk_file_filter_get_name(filter));
    }
    return names;
}

}  // namespace

// Choosing inside GTK's own dialog is GTK's business; what is ours is the
// dialog each request shows, and that cancelling changes nothing.
TEST(GtkDesktop, ChoosersAskForTheRightThing) {
    bool called = false;
    GtkDesktop desktop(nullptr, {[&](const std::vector<std::filesystem::path>&) { called = true; },
                                 [&](const std::filesystem::path&) { called = true; }});
    // A null kind stands for chooseFolder(), the others go to pick(). An empty kind must behave
    // like "files", and only the save folder is limited to a single choice.
    const struct {
        const char* kind;
        GtkFileChooserAction action;
        bool multiple;
        std::vector<std::string> filters;
        const char* accept;
    } cases[] = {
        {"files", GTK_FILE_CHOOSER_ACTION_OPEN, true, {}, "Добавить"},
        {"", GTK_FILE_CHOOSER_ACTION_OPEN, true, {}, "Добавить"},
        {"media", GTK_FILE_CHOOSER_ACTION_OPEN, true, {"Фото и видео"}, "Добавить"},
        {"folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, true, {}, "Добавить"},
        {nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, {}, "Сохранять сюда"},
    };
    for (const auto& item : cases) {
        const std::string label = item.kind ? item.kind : "save folder";
        if (item.kind) {
            desktop.pick(item.kind);
        } else {
            desktop.chooseFolder();
        }
        GtkFileChooser* chooser = openChooser();
        ASSERT_NE(chooser, nullptr) << label;
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), item.action) << label;
        EXPECT_EQ(static_cast<bool>(gtk_file_chooser_get_select_multiple(chooser)), item.multiple) << label;
        EXPECT_EQ(filterNames(chooser), item.filters) << label;
        GtkWidget* accept = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        ASSERT_NE(accept, nullptr) << label;
        EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(accept)), item.accept) << label;
        // Cancelling may destroy the dialog, and the wait below still asks whether it is visible;
        // the extra reference keeps the pointer valid until then.
        g_object_ref(chooser);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        // Also keeps the cases apart: a dialog still on screen could be found by the next round's
        // openChooser().
        EXPECT_TRUE(MainQueue::runUntil([&] { return !gtk_widget_get_visible(GTK_WIDGET(chooser)); }, 3s)) << label;
        g_object_unref(chooser);
    }
    // Gives a callback that arrives late the chance to run before the flag is checked.
    MainQueue::runUntil([] { return false; }, 100ms);
    EXPECT_FALSE(called);
}
