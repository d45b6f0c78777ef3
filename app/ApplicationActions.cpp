// The program's menus, its actions (what the menus, the shortcuts, the
// status icon and the notifications' buttons run) and the two dialogs the
// menu opens.
#include "app/Application.h"

#include <webkit/webkit.h>

#include "app/GtkDesktop.h"
#include "app/MainWindow.h"
#include "engine/Engine.h"

namespace {

// Pairs an action with the one key combination that runs it. A row takes effect when addActions()
// walks the table; the text of the shortcuts window is written by hand, so a new row needs its own
// entry there to be listed.
struct Shortcut {
    // The full name with its "app." group, while the entry tables below register the bare name:
    // "app.pick-files" here reaches the entry "pick-files".
    const char* action;
    const char* accelerator;
};
// clang-format off
constexpr Shortcut shortcuts[] = {
    {"app.hide", "<Control>h"},   {"app.quit", "<Control>q"},     {"app.undo", "<Control>z"},
    {"app.cut", "<Control>x"},    {"app.copy", "<Control>c"},     {"app.paste", "<Control>v"},
    {"app.select-all", "<Control>a"}, {"app.minimize", "<Control>m"}, {"app.close", "<Control>w"},
    {"app.settings", "<Control>comma"}, {"app.shortcuts", "<Control>question"},
    {"app.pick-files", "<Control>o"}, {"app.pick-folder", "<Control><Shift>o"},
};
// clang-format on

// The shortcuts window lists what the table above binds, in the user's words.
constexpr const char* shortcutsUi = R"(<interface>
  <object class="GtkShortcutsWindow" id="shortcuts">
    <property name="modal">1</property>
    <child><object class="GtkShortcutsSection"><property name="section-name">main</property>
      <child><object class="GtkShortcutsGroup"><property name="title">Программа</property>
        <child><object class="GtkShortcutsShortcut"><property name="title">Настройки</property><property name="accelerator">&lt;Control&gt;comma</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Сочетания клавиш</property><property name="accelerator">&lt;Control&gt;question</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Закрыть окно (Quorvel работает дальше)</property><property name="accelerator">&lt;Control&gt;w</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Скрыть окно</property><property name="accelerator">&lt;Control&gt;h</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Свернуть</property><property name="accelerator">&lt;Control&gt;m</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Завершить Quorvel</property><property name="accelerator">&lt;Control&gt;q</property></object></child>
      </object></child>
      <child><object class="GtkShortcutsGroup"><property name="title">Отправка</property>
        <child><object class="GtkShortcutsShortcut"><property name="title">Выбрать файлы</property><property name="accelerator">&lt;Control&gt;o</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Выбрать папку</property><property name="accelerator">&lt;Control&gt;&lt;Shift&gt;o</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Отправить текст из поля «Текст»</property><property name="accelerator">&lt;Control&gt;Return</property></object></child>
      </object></child>
      <child><object class="GtkShortcutsGroup"><property name="title">Текст</property>
        <child><object class="GtkShortcutsShortcut"><property name="title">Отменить</property><property name="accelerator">&lt;Control&gt;z</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Вырезать</property><property name="accelerator">&lt;Control&gt;x</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Копировать</property><property name="accelerator">&lt;Control&gt;c</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Вставить</property><property name="accelerator">&lt;Control&gt;v</property></object></child>
        <child><object class="GtkShortcutsShortcut"><property name="title">Выбрать всё</property><property name="accelerator">&lt;Control&gt;a</property></object></child>
      </object></child>
    </object></child>
  </object>
</interface>)";

}  // namespace

// Builds the menu from the inside out: sections are filled and linked into their submenu, then the
// submenus into the bar. A link holds its own reference to the linked model, so the g_autoptr
// locals may drop theirs on return. Items carry only action names, so the order of this call and
// addActions() does not matter. The application has to be registered first, because GTK takes a
// menu bar only from then on.
GMenuModel* Application::menu() {
    g_autoptr(GMenu) quorvel = g_menu_new();
    g_autoptr(GMenu) aboutSection = g_menu_new();
    g_menu_append(aboutSection, "Настройки", "app.settings");
    g_menu_append(aboutSection, "Сочетания клавиш", "app.shortcuts");
    g_menu_append(aboutSection, "О Quorvel", "app.about");
    g_menu_append_section(quorvel, nullptr, G_MENU_MODEL(aboutSection));
    g_autoptr(GMenu) hideSection = g_menu_new();
    g_menu_append(hideSection, "Скрыть Quorvel", "app.hide");
    g_autoptr(GMenu) quitSection = g_menu_new();
    g_menu_append(quitSection, "Завершить Quorvel", "app.quit");
    g_menu_append_section(quorvel, nullptr, G_MENU_MODEL(hideSection));
    // Sections appear in the order they are appended, which keeps quitting last and apart from
    // hiding.
    g_menu_append_section(quorvel, nullptr, G_MENU_MODEL(quitSection));

    g_autoptr(GMenu) edit = g_menu_new();
    g_autoptr(GMenu) undoSection = g_menu_new();
    g_menu_append(undoSection, "Отменить", "app.undo");
    g_autoptr(GMenu) clipboardSection = g_menu_new();
    g_menu_append(clipboardSection, "Вырезать", "app.cut");
    g_menu_append(clipboardSection, "Копировать", "app.copy");
    g_menu_append(clipboardSection, "Вставить", "app.paste");
    g_menu_append(clipboardSection, "Выбрать всё", "app.select-all");
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(undoSection));
    g_menu_append_section(edit, nullptr, G_MENU_MODEL(clipboardSection));

    g_autoptr(GMenu) window = g_menu_new();
    g_menu_append(window, "Свернуть", "app.minimize");
    g_menu_append(window, "Закрыть", "app.close");

    // Held by a plain pointer and released by hand below, once the application has taken its own
    // reference.
    GMenu* bar = g_menu_new();
    g_menu_append_submenu(bar, "Quorvel", G_MENU_MODEL(quorvel));
    g_menu_append_submenu(bar, "Правка", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "Окно", G_MENU_MODEL(window));
    // Desktops that show an application menu bar get it; the strip's menu
    // button shows the same model.
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    g_object_unref(bar);
    // Borrowed from the application, whose reference now keeps the model alive: the caller must
    // not unref it.
    return gtk_application_get_menubar(application_);
}

// Registers the three groups of actions, then gives the table's rows their keys. Accelerators are
// bound by name, so a misspelled action in the table raises no error here; its key just does
// nothing.
void Application::addActions() {
    windowActions();
    editActions();
    historyActions();
    for (const auto& shortcut : shortcuts) {
        // The list ends with a null pointer, as GTK expects, and replaces the keys the action had
        // before: a second row for the same action would displace the first, not add to it.
        const char* accelerators[] = {shortcut.accelerator, nullptr};
        gtk_application_set_accels_for_action(application_, shortcut.action, accelerators);
    }
}

// The window's, the menus' and the status icon's.
void Application::windowActions() {
    // clang-format off
    const GActionEntry entries[] = {
        {"hide", [](GSimpleAction*, GVariant*, gpointer data) {
             // The lambdas capture nothing, so they convert to the C callbacks that GActionEntry
             // holds. `data` is the `this` handed over at registration, so the Application has to
             // be alive whenever an action runs. Hiding changes only the visibility and sends no
             // close request, unlike "close" below.
             gtk_widget_set_visible(GTK_WIDGET(static_cast<Application*>(data)->window_->window()), FALSE);
         }, nullptr, nullptr, nullptr, {}},
        {"quit", [](GSimpleAction*, GVariant*, gpointer data) {
             // Ends the main loop without asking the windows to close; g_application_run returns
             // after the shutdown signal.
             g_application_quit(G_APPLICATION(static_cast<Application*>(data)->application_));
         }, nullptr, nullptr, nullptr, {}},
        {"present", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->window_->present();
         }, nullptr, nullptr, nullptr, {}},
        {"minimize", [](GSimpleAction*, GVariant*, gpointer data) {
             gtk_window_minimize(static_cast<Application*>(data)->window_->window());
         }, nullptr, nullptr, nullptr, {}},
        {"close", [](GSimpleAction*, GVariant*, gpointer data) {
             // Takes the same path as the title bar's close button: the window gets a
             // close-request, whose handlers may keep it from being destroyed.
             gtk_window_close(static_cast<Application*>(data)->window_->window());
         }, nullptr, nullptr, nullptr, {}},
        {"settings", [](GSimpleAction*, GVariant*, gpointer data) {
             auto* app = static_cast<Application*>(data);
             // The window comes up first, since the action can run while it is hidden and the
             // settings would then open unseen. The payload is a bare JSON string, not an object.
             app->window_->present();
             app->emit("show", "settings");
         }, nullptr, nullptr, nullptr, {}},
        {"pick-files", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->pick("files");
         }, nullptr, nullptr, nullptr, {}},
        {"pick-folder", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->pick("folder");
         }, nullptr, nullptr, nullptr, {}},
        {"shortcuts", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->showShortcuts();
         }, nullptr, nullptr, nullptr, {}},
        {"about", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->showAbout();
         }, nullptr, nullptr, nullptr, {}},
    };
    // clang-format on
    g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
}

// The Edit menu's, carried out on the page.
void Application::editActions() {
    // clang-format off
    const GActionEntry entries[] = {
        {"undo", [](GSimpleAction*, GVariant*, gpointer data) {
             // WebKit's own name for the editing command, which editPage() takes as a plain
             // string. The actions in this table differ only in that name.
             static_cast<Application*>(data)->editPage(WEBKIT_EDITING_COMMAND_UNDO);
         }, nullptr, nullptr, nullptr, {}},
        {"cut", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->editPage(WEBKIT_EDITING_COMMAND_CUT);
         }, nullptr, nullptr, nullptr, {}},
        {"copy", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->editPage(WEBKIT_EDITING_COMMAND_COPY);
         }, nullptr, nullptr, nullptr, {}},
        {"paste", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->editPage(WEBKIT_EDITING_COMMAND_PASTE);
         }, nullptr, nullptr, nullptr, {}},
        {"select-all", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->editPage(WEBKIT_EDITING_COMMAND_SELECT_ALL);
         }, nullptr, nullptr, nullptr, {}},
    };
    // clang-format on
    g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
}

// The notifications' buttons: an offer's answer and a received entry's files.
void Application::historyActions() {
    // clang-format off
    const GActionEntry entries[] = {
        // Answers an offer from its notification: (offer id, accept, trust).
        {"answer", [](GSimpleAction*, GVariant* target, gpointer data) {
             // Borrowed from `target` through the "&s" in the format below: it must not be freed
             // and is valid only while the variant lives.
             const char* id = nullptr;
             // gboolean, not bool: g_variant_get writes a whole int through the pointer, which
             // would overrun a one-byte bool.
             gboolean accept = FALSE;
             gboolean trust = FALSE;
             // The format has to match the "(sbb)" declared for this action. The values arrive in
             // the order in which Attention's offer buttons list them, so [id, true, false]
             // accepts without trusting.
             g_variant_get(target, "(&sbb)", &id, &accept, &trust);
             static_cast<Application*>(data)->engine_->answer(id, accept, trust);
         }, "(sbb)", nullptr, nullptr, {}},
        {"open-entry", [](GSimpleAction*, GVariant* target, gpointer data) {
             auto* app = static_cast<Application*>(data);
             // Looked up when the button is pressed, not when the notice was made, so files moved
             // or removed since then are judged by their present state.
             const auto locations = app->receivedAt(g_variant_get_string(target, nullptr));
             // Opens exactly one location; with none or several the action does nothing.
             if (locations.size() == 1) app->desktop_->open(locations);
         }, "s", nullptr, nullptr, {}},
        {"reveal-entry", [](GSimpleAction*, GVariant* target, gpointer data) {
             auto* app = static_cast<Application*>(data);
             const auto locations = app->receivedAt(g_variant_get_string(target, nullptr));
             // Several locations are fine here, as they are shown rather than opened; an empty
             // list is skipped.
             if (!locations.empty()) app->desktop_->reveal(locations);
         }, "s", nullptr, nullptr, {}},
    };
    // clang-format on
    g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
}

// Builds a new window from the XML on each call. The builder is released on return, but the window
// stays: GTK holds a reference to a toplevel until it is destroyed.
void Application::showShortcuts() {
    // -1 says the text is null-terminated. GTK aborts the program when the XML does not parse, so
    // after an edit to that text this dialog has to be opened once to try it.
    g_autoptr(GtkBuilder) builder = gtk_builder_new_from_string(shortcutsUi, -1);
    // Found by the id written in the XML, so the two have to change together.
    GtkWindow* shortcuts = GTK_WINDOW(gtk_builder_get_object(builder, "shortcuts"));
    // Together with the modal property in the XML this keeps the dialog above the main window and
    // holds input there until it is closed.
    gtk_window_set_transient_for(shortcuts, window_->window());
    gtk_window_present(shortcuts);
}

void Application::showAbout() {
    const char* authors[] = {"Команда Quorvel", nullptr};
    // Property names alternate with values, and the last nullptr ends the list. The compiler does
    // not check these pairs, so a value of the wrong type or a missing terminator shows only at
    // run time.
    gtk_show_about_dialog(window_->window(), "program-name", "Quorvel", "logo-icon-name", "quorvel", "version",
                          QUORVEL_VERSION, "comments",
                          "Файлы и тексты между этим компьютером и устройствами рядом, по своему защищённому каналу.",
                          "authors", authors, "modal", TRUE, nullptr);
}
