/*
 * Carries out the bridge's desktop requests through GTK, GDK and GIO. The choosers share one path:
 * pick or chooseFolder builds the dialog, showChooser attaches a callback and shows it, and on
 * acceptance that callback collects the paths and hands them to choices_. Opening and revealing
 * turn paths into file URIs first, and revealing falls back to opening the folder. Dialogs,
 * launches and D-Bus calls are started and not waited for; paste alone holds its caller until the
 * clipboard answers or the time limit passes.
 */
#include "app/GtkDesktop.h"

#include <chrono>
#include <memory>

#include "app/ChildEnvironment.h"
#include "platform/MainQueue.h"

namespace {

using Chosen = std::function<void(GtkFileChooser*)>;

// Long enough for a slow clipboard owner, short enough that a hung one does
// not freeze the window.
constexpr std::chrono::milliseconds pasteLimit{2000};

std::vector<std::filesystem::path> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::filesystem::path> paths;
    g_autoptr(GListModel) files = gtk_file_chooser_get_files(chooser);
    for (guint index = 0; index < g_list_model_get_n_items(files); ++index) {
        // The list model returns a new reference for each item, which g_autoptr drops at the end
        // of the round.
        g_autoptr(GFile) file = G_FILE(g_list_model_get_item(files, index));
        g_autofree char* path = g_file_get_path(file);
        // A file with no local path gives null and is skipped, so the result can be shorter than
        // the selection, or empty.
        if (path) paths.emplace_back(path);
    }
    return paths;
}

std::string uriOf(const std::string& location) {
    g_autoptr(GFile) file = g_file_new_for_path(location.c_str());
    g_autofree char* uri = g_file_get_uri(file);
    return uri;
}

void openUri(GdkDisplay* display, const std::string& uri) {
    g_autoptr(GdkAppLaunchContext) context = gdk_display_get_app_launch_context(display);
    // The launch context carries the environment of the program to be started, so it has to be
    // adjusted before the launch.
    ChildEnvironment::leaveOut(G_APP_LAUNCH_CONTEXT(context));
    g_app_info_launch_default_for_uri_async(uri.c_str(), G_APP_LAUNCH_CONTEXT(context), nullptr, nullptr, nullptr);
}

// Without a file manager that shows selections, the folder itself opens.
void onShowItems(GObject* bus, GAsyncResult* result, gpointer folderUri) {
    // Takes ownership of the copy made in reveal, so it is freed whether or not the call
    // succeeded.
    g_autofree char* folder = static_cast<char*>(folderUri);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    // The error also covers a reply that misses the 5 second limit, not just an absent service.
    if (error) openUri(gdk_display_get_default(), folder);
}

// Result of one clipboard read, shared by paste and onPasteRead because the read can finish after
// paste has given up.
struct PasteRead {
    bool done = false;
    std::string text;
};

void onPasteRead(GObject* clipboard, GAsyncResult* result, gpointer data) {
    // Takes over the heap-held shared_ptr that paste released. After a timeout this is the last
    // owner, and the result is freed here.
    std::unique_ptr<std::shared_ptr<PasteRead>> read(static_cast<std::shared_ptr<PasteRead>*>(data));
    // Null means a failed read or a clipboard without text. The text then stays empty, but done is
    // still set so that the wait ends.
    g_autofree char* text = gdk_clipboard_read_text_finish(GDK_CLIPBOARD(clipboard), result, nullptr);
    if (text) (*read)->text = text;
    (*read)->done = true;
}

}  // namespace

GtkDesktop::GtkDesktop(GtkWindow* parent, Choices choices) : parent_(parent), choices_(std::move(choices)) {}

GdkDisplay* GtkDesktop::display() const {
    return parent_ ? gtk_widget_get_display(GTK_WIDGET(parent_)) : gdk_display_get_default();
}

// Takes over the caller's reference to the chooser. No window owns a native dialog, so this
// reference keeps it alive until the response handler drops it.
void GtkDesktop::showChooser(GtkFileChooserNative* chooser, Chosen chosen) {
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    auto owned = std::make_unique<Chosen>(std::move(chosen));
    // The callback belongs to the dialog object: the destroy function deletes it when the dialog
    // is finalized or the key is replaced.
    g_object_set_data_full(G_OBJECT(chooser), "quorvel-chosen", owned.release(),
                           [](gpointer data) { std::unique_ptr<Chosen>(static_cast<Chosen*>(data)); });
    // The plus sign turns the lambda into a plain function pointer for G_CALLBACK. Such a lambda
    // cannot capture, hence the lookup of the callback by its key.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer) {
                         if (response == GTK_RESPONSE_ACCEPT) {
                             auto* done = static_cast<Chosen*>(g_object_get_data(G_OBJECT(dialog), "quorvel-chosen"));
                             (*done)(GTK_FILE_CHOOSER(dialog));
                         }
                         gtk_native_dialog_destroy(dialog);
                         // Drops the reference from gtk_file_chooser_native_new. This can free the
                         // dialog and its callback, so it must follow the callback's run.
                         g_object_unref(dialog);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// "folder" selects folders, "media" selects files behind an image and video filter, and any other
// kind selects files without a filter.
void GtkDesktop::pick(const std::string& kind) {
    const bool folders = kind == "folder";
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        folders ? "Выберите папки" : "Выберите файлы", parent_,
        folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "Добавить", "Отмена");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
    if (kind == "media") {
        // The chooser takes its own reference to the filter, so this one may go at the end of the
        // block.
        g_autoptr(GtkFileFilter) media = gtk_file_filter_new();
        gtk_file_filter_set_name(media, "Фото и видео");
        gtk_file_filter_add_mime_type(media, "image/*");
        gtk_file_filter_add_mime_type(media, "video/*");
        gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), media);
    }
    // The callback runs after pick has returned and uses this object, which must therefore outlive
    // the open dialog.
    showChooser(chooser, [this](GtkFileChooser* done) { choices_.add(chosenPaths(done)); });
}

void GtkDesktop::chooseFolder() {
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        "Папка для полученных файлов", parent_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Сохранять сюда", "Отмена");
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(chooser), TRUE);
    showChooser(chooser, [this](GtkFileChooser* done) {
        const auto paths = chosenPaths(done);
        // A chosen folder without a local path leaves the list empty, and saveFolder is then not
        // called.
        if (!paths.empty()) choices_.saveFolder(paths.front());
    });
}

void GtkDesktop::open(const std::vector<std::string>& locations) {
    for (const auto& location : locations) openUri(display(), uriOf(location));
}

// Asks the file manager to select all the locations. The fallback opens just the parent of the
// first one, even if the others lie elsewhere.
void GtkDesktop::reveal(const std::vector<std::string>& locations) {
    if (locations.empty()) return;
    const std::string folder = uriOf(std::filesystem::path(locations.front()).parent_path());
    GApplication* application = g_application_get_default();
    // The connection is null when the application is not registered or has no session bus.
    GDBusConnection* bus = application ? g_application_get_dbus_connection(application) : nullptr;
    if (!bus) {
        openUri(display(), folder);
        return;
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    for (const auto& location : locations) g_variant_builder_add(&uris, "s", uriOf(location).c_str());
    // Building the "(ass)" value consumes the builder, so it needs no clearing. The folder is
    // copied because this function returns before the reply arrives; onShowItems frees the copy.
    g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                           "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onShowItems, g_strdup(folder.c_str()));
}

void GtkDesktop::copy(const std::string& text) {
    gdk_clipboard_set_text(gdk_display_get_clipboard(display()), text.c_str());
}

std::string GtkDesktop::paste() {
    // The bridge answers at once, so the read waits here while the main loop
    // keeps running.
    auto read = std::make_shared<PasteRead>();
    // A gpointer carries one raw pointer, so a second shared_ptr goes on the heap and is handed to
    // onPasteRead.
    auto handed = std::make_unique<std::shared_ptr<PasteRead>>(read);
    gdk_clipboard_read_text_async(gdk_display_get_clipboard(display()), nullptr, onPasteRead, handed.release());
    // Other events are handled during this wait, so other handlers may run before paste returns.
    // On a timeout the text is still empty.
    MainQueue::runUntil([&read] { return read->done; }, pasteLimit);
    return read->text;
}

void GtkDesktop::theme(std::optional<bool> dark) {
    GtkSettings* settings = gtk_settings_get_for_display(display());
    // The page reads the system's preference through this very setting, so
    // following the system means dropping the value set here, not setting
    // what the page last read.
    if (!dark) return gtk_settings_reset_property(settings, "gtk-application-prefer-dark-theme");
    // The bool is promoted to int in the variable arguments, which is the size GObject reads for a
    // gboolean.
    g_object_set(settings, "gtk-application-prefer-dark-theme", *dark, nullptr);
}
