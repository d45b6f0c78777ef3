/*
 * Shows a real MainWindow around a label that stands for the page, and checks what the user can
 * read and click after the page is lost. The helpers walk the GTK widget tree: one collects the
 * text of visible labels, another finds the menu button. Since layout and drawing happen in the
 * main loop, the test lets it turn after presenting the window and after reporting the loss.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/MainWindow.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

// Windows of a GtkApplication can only be made once it is registered.
GtkApplication* registeredApplication() {
    // Made and registered on the first call, then shared by every window for the life of the
    // process. The non-unique flag keeps it from handing over to another running instance.
    static GtkApplication* application = [] {
        GtkApplication* made = gtk_application_new("app.quorvel.WindowTest", G_APPLICATION_NON_UNIQUE);
        g_application_register(G_APPLICATION(made), nullptr, nullptr);
        return made;
    }();
    return application;
}

// The texts of the labels the user can see in `widget`.
void shownTexts(GtkWidget* widget, std::vector<std::string>& texts) {
    // Skips the whole subtree, because children of an unmapped widget are not on screen either.
    if (!gtk_widget_get_mapped(widget)) return;
    if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        shownTexts(child, texts);
    }
}

bool shows(GtkWidget* widget, const std::string& text) {
    std::vector<std::string> texts;
    shownTexts(widget, texts);
    for (const auto& shown : texts) {
        // Matches part of a label, so a caller can look for a phrase within a longer notice.
        if (shown.find(text) != std::string::npos) return true;
    }
    return false;
}

GtkWidget* findMenuButton(GtkWidget* widget) {
    if (GTK_IS_MENU_BUTTON(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = findMenuButton(child)) return found;
    }
    return nullptr;
}

}  // namespace

// A web process that cannot be brought back leaves the window saying so, and
// how to get out of it, whether the page had drawn before or not; the menu
// with its quit stays in reach above the notice.
TEST(MainWindow, APageThatCannotBeShownIsExplainedInTheWindow) {
    // The process id keeps test runs side by side from sharing the folder.
    const auto folder = std::filesystem::temp_directory_path() / ("quorvel-window-" + std::to_string(getpid()));
    for (const bool drawnBefore : {false, true}) {
        g_autoptr(GMenu) menu = g_menu_new();
        g_menu_append(menu, "Завершить Quorvel", "app.quit");
        MainWindow window(registeredApplication(), gtk_label_new("Страница"), G_MENU_MODEL(menu),
                          folder / "window.json", [](bool) {});
        window.present();
        GtkWidget* root = GTK_WIDGET(window.window());
        // A width above zero means that the window has been laid out, which the coordinates used
        // further down depend on.
        ASSERT_TRUE(MainQueue::runUntil([&] { return gtk_widget_get_width(root) > 0 && shows(root, "Quorvel"); }, 10s));
        if (drawnBefore) window.pageReady();
        // The starting notice stays until pageReady() is called, so it shows in the first round
        // only.
        EXPECT_EQ(shows(root, "Quorvel запускается"), !drawnBefore);

        window.pageLost();
        // The result is not checked here; the same condition is tested next, with a message that
        // names the round.
        MainQueue::runUntil([&] { return shows(root, "Не удаётся показать окно Quorvel"); }, 5s);
        EXPECT_TRUE(shows(root, "Не удаётся показать окно Quorvel")) << "drawn before: " << drawnBefore;
        EXPECT_TRUE(shows(root, "«Завершить Quorvel»"));
        EXPECT_FALSE(shows(root, "Quorvel запускается"));

        GtkWidget* menuButton = findMenuButton(root);
        ASSERT_NE(menuButton, nullptr);
        graphene_point_t centre;
        // The button's centre is converted to window coordinates, and the topmost widget at that
        // point is looked up. A notice covering the button would be picked instead. The pick may
        // return a child such as the button's icon, so descendants count too.
        const graphene_point_t inButton =
            GRAPHENE_POINT_INIT(gtk_widget_get_width(menuButton) / 2.0f, gtk_widget_get_height(menuButton) / 2.0f);
        ASSERT_TRUE(gtk_widget_compute_point(menuButton, root, &inButton, &centre));
        GtkWidget* picked = gtk_widget_pick(root, centre.x, centre.y, GTK_PICK_DEFAULT);
        EXPECT_TRUE(picked && (picked == menuButton || gtk_widget_is_ancestor(picked, menuButton)));
        gtk_window_destroy(window.window());
    }
    // Does no harm if the folder was never created.
    std::filesystem::remove_all(folder);
}
