#include "app/Application.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include <glib-unix.h>

#include "app/Attention.h"
#include "app/Drawing.h"
#include "app/GtkDesktop.h"
#include "app/Instance.h"
#include "app/MainWindow.h"
#include "app/PageView.h"
#include "app/SmokeProbe.h"
#include "app/StatusIcon.h"
#include "engine/Engine.h"
#include "platform/MainQueue.h"

namespace {

namespace fs = std::filesystem;

// The Engine reports a change 80 ms after it happened; the notification
// waits until that state has reached us.
constexpr std::chrono::milliseconds stateDelay{150};

// A JSON target as the GVariant an action takes: a string, or a tuple of
// strings and Booleans.
GVariant* variantOf(const Json& target) {
    if (target.is_string()) return g_variant_new_string(target.get<std::string>().c_str());
    if (!target.is_array()) return nullptr;
    GVariantBuilder tuple;
    g_variant_builder_init(&tuple, G_VARIANT_TYPE_TUPLE);
    for (const Json& item : target) {
        if (item.is_boolean()) g_variant_builder_add(&tuple, "b", static_cast<gboolean>(item.get<bool>()));
        else g_variant_builder_add(&tuple, "s", item.is_string() ? item.get<std::string>().c_str() : "");
    }
    return g_variant_builder_end(&tuple);
}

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
    application_ =
        gtk_application_new(Instance::applicationId(std::getenv("ZINT_SUPPORT")).c_str(), G_APPLICATION_HANDLES_OPEN);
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
    statusIcon_.reset();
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
    Drawing::chooseBeforeDisplay();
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
        g_unix_signal_add(
            signal,
            [](gpointer app) {
                g_application_quit(G_APPLICATION(app));
                return G_SOURCE_REMOVE;
            },
            application_);
    }
    // Before the Engine's threads exist and before the window is drawn.
    Drawing::chooseFor(gdk_display_get_default());
    PageView::leanProcesses();
    gtk_window_set_default_icon_name("quorvel");
    const fs::path folder = Instance::resources();
    EngineOptions options = EngineOptions::fromEnvironment(folder);
    const fs::path windowFile = sizeFile(options.preferences);
    engine_ = std::make_unique<Engine>(std::move(options));

    page_ = std::make_unique<PageView>(
        folder / "web", inspect_,
        PageView::Callbacks{
            [this](const Json& body, Bridge::Reply reply) { request(body, std::move(reply)); },
            [this](bool over) { emit("drag", over); },
            [this](const std::vector<fs::path>& paths) { engine_->add(paths); },
            [this] { window_->pageLost(); },
        });
    addActions();
    window_ = std::make_unique<MainWindow>(application_, page_->widget(), menu(), windowFile, [this](bool first) {
        if (first) send(Attention::background());
    });
    desktop_ = std::make_unique<GtkDesktop>(window_->window(),
                                            GtkDesktop::Choices{
                                                [this](const std::vector<fs::path>& paths) { engine_->add(paths); },
                                                [this](const fs::path& path) { engine_->set("folder", path.string()); },
                                            });
    bridge_ = std::make_unique<Bridge>(*engine_, *desktop_);
    probe_ = SmokeProbe::fromEnvironment(page_->view(), GTK_WIDGET(window_->window()));
    statusIcon_ = std::make_unique<StatusIcon>(
        g_application_get_dbus_connection(G_APPLICATION(application_)),
        StatusIcon::Actions{[this] { window_->present(); }, [this] { g_application_quit(G_APPLICATION(application_)); },
                            [this] { pick("files"); }});

    engine_->changed = [this] {
        latest_ = engine_->snapshot();
        emit("state", latest_);
        stateChanged();
    };
    engine_->attention = [this] { attend(); };
    engine_->start();
    page_->load();
}

std::vector<std::string> Application::receivedAt(const std::string& entryId) const {
    std::vector<std::string> locations;
    for (const auto& path : engine_->location(entryId)) locations.push_back(path.string());
    return locations;
}

void Application::pick(const std::string& kind) {
    window_->present();
    desktop_->pick(kind);
}

void Application::editPage(const char* command) { webkit_web_view_execute_editing_command(page_->view(), command); }

void Application::request(const Json& body, Bridge::Reply reply) {
    const bool state = stringAt(body, "method") == "state";
    // The page asks for the state once its scripts run: it is about to draw.
    if (state && !pageReady_) {
        pageReady_ = true;
        window_->pageReady();
    }
    if (probe_ && state) reply = probe_->watch(std::move(reply));
    bridge_->handle(body, std::move(reply));
}

void Application::emit(const std::string& name, const Json& payload) {
    const std::string script = Bridge::eventScript(name, payload);
    if (!script.empty()) page_->run(script);
}

void Application::attend() {
    if (window_->active()) return;
    // A window in the background comes forward; one the user closed stays
    // closed, and the notification answers for it.
    if (window_->shown()) window_->present();
    MainQueue::after(stateDelay, [this] { notify(); });
}

void Application::notify() {
    const auto notice = Attention::notice(latest_);
    if (!notice) return;
    if (notice->id == "offer") toldOffer_ = stringAt(*valueAt(latest_, "incoming"), "id").value_or("");
    send(*notice);
}

void Application::stateChanged() {
    // An offer answered here or in the window, or one that ran out, takes
    // its notification with it.
    const Json* incoming = valueAt(latest_, "incoming");
    const std::string waiting = incoming && incoming->is_object() ? stringAt(*incoming, "id").value_or("") : "";
    statusIcon_->setWaiting(
        incoming && incoming->is_object() ? static_cast<int>(integerAt(*incoming, "waiting").value_or(1)) : 0);
    if (!toldOffer_.empty() && waiting != toldOffer_) {
        g_application_withdraw_notification(G_APPLICATION(application_), "offer");
        toldOffer_.clear();
    }
    // A send that arrived is worth a word when nobody watched it finish; the
    // newest entry the program starts with is old news.
    if (auto sent = Attention::delivered(latest_, toldSent_)) {
        toldSent_ = stringAt(valueAt(latest_, "history")->front(), "id").value_or("");
        if (!window_->active() && historySeen_) send(*sent);
    }
    historySeen_ = true;
}

void Application::send(const Attention::Notice& notice) {
    g_autoptr(GNotification) notification = g_notification_new(notice.title.c_str());
    // Notification servers read the body as markup, and names in it come from
    // the sender: escaped, a name stays a name and never a link or an image.
    g_autofree char* body = g_markup_escape_text(notice.body.c_str(), -1);
    g_notification_set_body(notification, body);
    g_notification_set_priority(notification,
                                notice.id == "offer" ? G_NOTIFICATION_PRIORITY_HIGH : G_NOTIFICATION_PRIORITY_NORMAL);
    g_notification_set_default_action(notification, "app.present");
    for (const Attention::Button& button : notice.buttons) {
        GVariant* target = variantOf(button.target);
        g_notification_add_button_with_target_value(notification, button.label.c_str(), button.action.c_str(), target);
    }
    g_application_send_notification(G_APPLICATION(application_), notice.id.c_str(), notification);
}
