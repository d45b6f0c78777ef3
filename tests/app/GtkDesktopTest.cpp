#include <chrono>
#include <fstream>
#include <unistd.h>
#include <string>

#include <gtest/gtest.h>

#include "app/GtkDesktop.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

GtkDesktop::Choices ignoreChoices() {
    return {[](const std::vector<std::filesystem::path>&) {}, [](const std::filesystem::path&) {}};
}

// A second connection to the same X server: another clipboard owner, as a
// separate program would be.
struct OtherClient {
    GdkDisplay* display = gdk_display_open(g_getenv("DISPLAY"));
    ~OtherClient() {
        if (display) gdk_display_close(display);
    }
};

}  // namespace

TEST(GtkDesktop, CopyThenPasteRoundTrips) {
    GtkDesktop desktop(nullptr, ignoreChoices());
    for (const std::string& text : std::vector<std::string>{"Привет, мир", "", "line one\nline two\t✓", std::string(200000, 'z')}) {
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

    desktop.copy("обратно");
    MainQueue::runUntil([] { return false; }, 200ms);
    std::string seen;
    bool done = false;
    struct Read {
        std::string* seen;
        bool* done;
    } read{&seen, &done};
    gdk_clipboard_read_text_async(
        gdk_display_get_clipboard(other.display), nullptr,
        [](GObject* clipboard, GAsyncResult* result, gpointer data) {
            auto* into = static_cast<Read*>(data);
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
    g_autoptr(GdkContentProvider) image = gdk_content_provider_new_for_bytes(
        "image/png", g_bytes_new_static("\x89PNG", 4));
    gdk_clipboard_set_content(gdk_display_get_clipboard(other.display), image);
    MainQueue::runUntil([] { return false; }, 200ms);
    GtkDesktop desktop(nullptr, ignoreChoices());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(desktop.paste(), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2500ms);
}

TEST(GtkDesktop, ThemeSwitchesBetweenDarkAndLight) {
    GtkDesktop desktop(nullptr, ignoreChoices());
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

namespace {

// The dialog a native chooser shows where no portal is in use.
GtkFileChooser* openChooser() {
    GtkFileChooser* found = nullptr;
    MainQueue::runUntil(
        [&] {
            GListModel* windows = gtk_window_get_toplevels();
            for (guint index = 0; index < g_list_model_get_n_items(windows) && !found; ++index) {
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

// Selects `path` the way a user would: open its folder, wait for the list,
// then select it.
void choose(GtkFileChooser* chooser, const std::filesystem::path& path) {
    g_autoptr(GFile) parent = g_file_new_for_path(path.parent_path().c_str());
    gtk_file_chooser_set_current_folder(chooser, parent, nullptr);
    MainQueue::runUntil([] { return false; }, 500ms);
    g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
    gtk_file_chooser_set_file(chooser, file, nullptr);
    MainQueue::runUntil([] { return false; }, 200ms);
}

std::vector<std::string> filterNames(GtkFileChooser* chooser) {
    std::vector<std::string> names;
    g_autoptr(GListModel) filters = gtk_file_chooser_get_filters(chooser);
    for (guint index = 0; index < g_list_model_get_n_items(filters); ++index) {
        g_autoptr(GtkFileFilter) filter = GTK_FILE_FILTER(g_list_model_get_item(filters, index));
        names.emplace_back(gtk_file_filter_get_name(filter));
    }
    return names;
}

}  // namespace

TEST(GtkDesktop, ChoosersHandTheChoiceOn) {
    const std::filesystem::path folder = std::filesystem::path(testing::TempDir()) / ("choose-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "inner");
    std::ofstream(folder / "one.txt") << "1";
    std::vector<std::filesystem::path> added;
    std::filesystem::path saveFolder;
    GtkDesktop desktop(nullptr, {[&](const std::vector<std::filesystem::path>& paths) { added = paths; },
                                 [&](const std::filesystem::path& path) { saveFolder = path; }});

    const struct {
        const char* kind;
        GtkFileChooserAction action;
        std::vector<std::string> filters;
        std::filesystem::path choice;
    } cases[] = {
        {"files", GTK_FILE_CHOOSER_ACTION_OPEN, {}, folder / "one.txt"},
        {"media", GTK_FILE_CHOOSER_ACTION_OPEN, {"Фото и видео"}, folder / "one.txt"},
        {"folder", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, {}, folder / "inner"},
    };
    for (const auto& item : cases) {
        added.clear();
        desktop.pick(item.kind);
        GtkFileChooser* chooser = openChooser();
        ASSERT_NE(chooser, nullptr) << item.kind;
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), item.action) << item.kind;
        EXPECT_TRUE(gtk_file_chooser_get_select_multiple(chooser)) << item.kind;
        EXPECT_EQ(filterNames(chooser), item.filters) << item.kind;
        choose(chooser, item.choice);
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        EXPECT_TRUE(MainQueue::runUntil([&] { return !added.empty(); }, 3s)) << item.kind;
        EXPECT_EQ(added, std::vector<std::filesystem::path>{item.choice}) << item.kind;
    }

    desktop.chooseFolder();
    GtkFileChooser* chooser = openChooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(gtk_file_chooser_get_action(chooser), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    EXPECT_FALSE(gtk_file_chooser_get_select_multiple(chooser));
    EXPECT_NE(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT), nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT))),
                 "Сохранять сюда");
    choose(chooser, folder / "inner");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    EXPECT_TRUE(MainQueue::runUntil([&] { return !saveFolder.empty(); }, 3s));
    EXPECT_EQ(saveFolder, folder / "inner");

    // Cancelling changes nothing.
    added.clear();
    desktop.pick("files");
    chooser = openChooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    MainQueue::runUntil([] { return false; }, 200ms);
    EXPECT_TRUE(added.empty());
    std::filesystem::remove_all(folder);
}
