#pragma once
// What the bridge asks of the window, done with GTK: choosers, opening and
// showing files, the clipboard and light or dark appearance.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "bridge/Desktop.h"

class GtkDesktop : public Desktop {
public:
    struct Choices {
        // The files or folders chosen in the open dialog, in its order.
        std::function<void(const std::vector<std::filesystem::path>&)> add;
        // The folder chosen for received files.
        std::function<void(const std::filesystem::path&)> saveFolder;
    };

    // `parent` (may be null) carries the dialogs and gives the display.
    GtkDesktop(GtkWindow* parent, Choices choices);
    GtkDesktop(const GtkDesktop&) = delete;
    GtkDesktop& operator=(const GtkDesktop&) = delete;

    void pick(const std::string& kind) override;
    void chooseFolder() override;
    void open(const std::vector<std::string>& locations) override;
    void reveal(const std::vector<std::string>& locations) override;
    void copy(const std::string& text) override;
    std::string paste() override;
    void theme(std::optional<bool> dark) override;

private:
    GdkDisplay* display() const;
    void showChooser(GtkFileChooserNative* chooser, std::function<void(GtkFileChooser*)> chosen);

    GtkWindow* parent_;
    Choices choices_;
};
