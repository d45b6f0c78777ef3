#include "app/Application.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <glib-unix.h>

#include "app/Attention.h"
#include "app/GtkDesktop.h"
#include "app/Instance.h"
#include "app/MainWindow.h"
#include "app/PageView.h"
#include "app/SmokeProbe.h"
#include "engine/Engine.h"
#include "platform/MainQueue.h"

namespace {

namespace fs = std::filesystem;

// The Engine reports a change 80 ms after it happened; the notification
// waits until that state has reached us.
constexpr std::chrono::milliseconds stateDelay{150};

struct Shortcut {
    const char* action;
    const char* accelerator;
};
constexpr Shortcut shortcuts[] = {
    {"app.hide", "<Control>h"},   {"app.quit", "<Control>q"},     {"app.undo", "<Control>z"},
    {"app.cut", "<Control>x"},    {"app.copy", "<Control>c"},     {"app.paste", "<Control>v"},
    {"app.select-all", "<Control>a"}, {"app.minimize", "<Control>m"}, {"app.close", "<Control>w"},
};

std::vector<fs::path> localPaths(GFile** files, int count) {
    std::vector<fs::path> paths;
    for (int index = 0; index < count; ++index) {
        g_autofree char* path = g_file_get_path(files[index]);
        if (path) paths.emplace_back(path);
    }
    return paths;
}

fs::path sizeFile(const fs::path& preferences) {
    return preferences.parent_path() / (preferences.stem().string() + ".window.json");
}

}  // namespace

Application::Application() {
    application_ = gtk_application_new(Instance::applicationId(std::getenv("ZINT_SUPPORT")).c_str(), G_APPLICATION_HANDLES_OPEN);
    const GOptionEntry options[] = {
        {"inspect", 0, 0, G_OPTION_ARG_NONE, nullptr, "Разрешить веб-инспектор страницы", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    g_application_add_main_option_entries(G_APPLICATION(application_), options);
    g_signal_connect(application_, "startup", G_CALLBACK(onStartup), this);
    g_signal_connect(application_, "activate", G_CALLBACK(onActivate), this);
    g_signal_connect(application_, "open", G_CALLBACK(onOpen), this);
    g_signal_connect(application_, "shutdown", G_CALLBACK(onShutdown), this);
}

Application::~Application() {
    probe_.reset();
    bridge_.reset();
    desktop_.reset();
    page_.reset();
    engine_.reset();
    window_.reset();
    g_object_unref(application_);
}

int Application::run(int argc, char** argv) {
    for (int index = 1; index < argc; ++index) {
        if (std::string_view(argv[index]) == "--inspect") inspect_ = true;
    }
    return g_application_run(G_APPLICATION(application_), argc, argv);
}

void Application::onStartup(GApplication*, gpointer self) { static_cast<Application*>(self)->launch(); }

void Application::onActivate(GApplication*, gpointer self) { static_cast<Application*>(self)->window_->present(); }

void Application::onOpen(GApplication*, GFile** files, int count, const char*, gpointer self) {
    auto* app = static_cast<Application*>(self);
    const auto paths = localPaths(files, count);
    if (!paths.empty()) app->engine_->add(paths);
    app->window_->present();
}

void Application::onShutdown(GApplication*, gpointer self) {
    auto* app = static_cast<Application*>(self);
    app->window_->saveSize();
    app->engine_->changed = [] {};
    app->engine_->attention = [] {};
}

void Application::launch() {
    // Closing the window only hides it: the program lives until it is quit.
    g_application_hold(G_APPLICATION(application_));
    // A session that ends, or a terminal's Ctrl+C, quits as the menu does, so
    // the window's size is kept and the Engine stops in order.
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal, [](gpointer app) {
            g_application_quit(G_APPLICATION(app));
            return G_SOURCE_REMOVE;
        }, application_);
    }
    gtk_window_set_default_icon_name("quorvel");
    const fs::path folder = Instance::resources();
    EngineOptions options = EngineOptions::fromEnvironment(folder);
    const fs::path windowFile = sizeFile(options.preferences);
    engine_ = std::make_unique<Engine>(std::move(options));

    page_ = std::make_unique<PageView>(folder / "web", inspect_,
                                       PageView::Callbacks{
                                           [this](const Json& body, Bridge::Reply reply) {
                                               request(body, std::move(reply));
                                           },
                                           [this](bool over) { emit("drag", over); },
                                           [this](const std::vector<fs::path>& paths) { engine_->add(paths); },
                                       });
    addActions();
    window_ = std::make_unique<MainWindow>(application_, page_->widget(), menu(), windowFile);
    desktop_ = std::make_unique<GtkDesktop>(
        window_->window(), GtkDesktop::Choices{
                               [this](const std::vector<fs::path>& paths) { engine_->add(paths); },
                               [this](const fs::path& path) { engine_->set("folder", path.string()); },
                           });
    bridge_ = std::make_unique<Bridge>(*engine_, *desktop_);
    probe_ = SmokeProbe::fromEnvironment(page_->view(), GTK_WIDGET(window_->window()));

    engine_->changed = [this] {
        latest_ = engine_->snapshot();
        emit("state", latest_);
    };
    engine_->attention = [this] { attend(); };
    engine_->start();
    page_->load();
}

GMenuModel* Application::menu() {
    g_autoptr(GMenu) quorvel = g_menu_new();
    g_autoptr(GMenu) hideSection = g_menu_new();
    g_menu_append(hideSection, "Скрыть Quorvel", "app.hide");
    g_autoptr(GMenu) quitSection = g_menu_new();
    g_menu_append(quitSection, "Завершить Quorvel", "app.quit");
    g_menu_append_section(quorvel, nullptr, G_MENU_MODEL(hideSection));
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

    GMenu* bar = g_menu_new();
    g_menu_append_submenu(bar, "Quorvel", G_MENU_MODEL(quorvel));
    g_menu_append_submenu(bar, "Правка", G_MENU_MODEL(edit));
    g_menu_append_submenu(bar, "Окно", G_MENU_MODEL(window));
    // Desktops that show an application menu bar get it; the strip's menu
    // button shows the same model.
    gtk_application_set_menubar(application_, G_MENU_MODEL(bar));
    g_object_unref(bar);
    return gtk_application_get_menubar(application_);
}

void Application::addActions() {
    const GActionEntry entries[] = {
        {"hide", [](GSimpleAction*, GVariant*, gpointer data) {
             gtk_widget_set_visible(GTK_WIDGET(static_cast<Application*>(data)->window_->window()), FALSE);
         }, nullptr, nullptr, nullptr, {}},
        {"quit", [](GSimpleAction*, GVariant*, gpointer data) {
             g_application_quit(G_APPLICATION(static_cast<Application*>(data)->application_));
         }, nullptr, nullptr, nullptr, {}},
        {"present", [](GSimpleAction*, GVariant*, gpointer data) {
             static_cast<Application*>(data)->window_->present();
         }, nullptr, nullptr, nullptr, {}},
        {"undo", [](GSimpleAction*, GVariant*, gpointer data) {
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
        {"minimize", [](GSimpleAction*, GVariant*, gpointer data) {
             gtk_window_minimize(static_cast<Application*>(data)->window_->window());
         }, nullptr, nullptr, nullptr, {}},
        {"close", [](GSimpleAction*, GVariant*, gpointer data) {
             gtk_window_close(static_cast<Application*>(data)->window_->window());
         }, nullptr, nullptr, nullptr, {}},
    };
    g_action_map_add_action_entries(G_ACTION_MAP(application_), entries, G_N_ELEMENTS(entries), this);
    for (const auto& shortcut : shortcuts) {
        const char* accelerators[] = {shortcut.accelerator, nullptr};
        gtk_application_set_accels_for_action(application_, shortcut.action, accelerators);
    }
}

void Application::editPage(const char* command) { webkit_web_view_execute_editing_command(page_->view(), command); }

void Application::request(const Json& body, Bridge::Reply reply) {
    if (probe_ && stringAt(body, "method") == "state") reply = probe_->watch(std::move(reply));
    bridge_->handle(body, std::move(reply));
}

void Application::emit(const std::string& name, const Json& payload) {
    const std::string script = Bridge::eventScript(name, payload);
    if (!script.empty()) page_->run(script);
}

void Application::attend() {
    if (window_->active()) return;
    window_->present();
    MainQueue::after(stateDelay, [this] { notify(); });
}

void Application::notify() {
    const auto notice = Attention::notice(latest_);
    if (!notice) return;
    g_autoptr(GNotification) notification = g_notification_new(notice->title.c_str());
    g_notification_set_body(notification, notice->body.c_str());
    g_notification_set_priority(notification, G_NOTIFICATION_PRIORITY_HIGH);
    g_notification_set_default_action(notification, "app.present");
    g_application_send_notification(G_APPLICATION(application_), "attention", notification);
}
