#include "app/PageView.h"

#include <memory>
#include <optional>

#include "app/ChildEnvironment.h"
#include "app/WebScheme.h"

namespace {

// Above this the web process frees its caches first, which a page of a few
// hundred kilobytes never comes near unless something leaks.
constexpr unsigned webMemoryLimitMB = 300;

// The page calls window.__haptic() for a tap. Linux has no haptic device, so
// the handler accepts the message and nothing more happens.
constexpr const char* hapticScript =
    "window.__haptic = function () { window.webkit.messageHandlers.haptic.postMessage(1) }";

Json parsedBody(JSCValue* body) {
    g_autofree char* text = jsc_value_to_json(body, 0);
    if (!text) return nullptr;
    return Json::parse(text, nullptr, false);
}

JSCValue* toScript(JSCContext* context, const Json& result) {
    if (result.is_null()) return jsc_value_new_null(context);
    const std::string text = result.dump(-1, ' ', false, Json::error_handler_t::replace);
    return jsc_value_new_from_json(context, text.c_str());
}

// One local page that never navigates away: the caches a browser keeps for
// going back and for pages seen before only hold memory here.
WebKitWebContext* leanContext() {
    g_autoptr(WebKitMemoryPressureSettings) pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, webMemoryLimitMB);
    auto* context =
        WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    return context;
}

// The page plays no sound or video and draws no 3D: none of their engines
// need to be loaded. A page of text and a few bars draws quickly enough on the
// CPU; composited with OpenGL, the web process holds a GL context and its
// layers' textures (over 100 MB where that GL is software).
WebKitSettings* leanSettings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_media_capabilities(settings, FALSE);
    return settings;
}

}  // namespace

// The page's scripts are small and spend their time waiting for the bridge:
// JavaScriptCore's interpreter runs them quickly enough, and without the JIT
// compilers the web process does not bring in their code and their memory,
// about 6 MB. A choice the user made for JavaScriptCore stands.
void PageView::leanProcesses() {
    if (!g_getenv("JSC_useJIT")) ChildEnvironment::set("JSC_useJIT", "0");
}

PageView::PageView(const std::filesystem::path& webRoot, bool inspectable, Callbacks callbacks)
    : callbacks_(std::move(callbacks)) {
    g_autoptr(WebKitWebContext) context = leanContext();
    WebScheme::install(context, webRoot);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "zint", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::zint", G_CALLBACK(onMessage), this);
    webkit_user_content_manager_register_script_message_handler(content, "haptic", nullptr);
    g_autoptr(WebKitUserScript) haptic =
        webkit_user_script_new(hapticScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, haptic);

    g_autoptr(WebKitSettings) settings = leanSettings();
    webkit_settings_set_enable_developer_extras(settings, inspectable);

    view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings", settings, nullptr)));
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(onPolicy), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(onCrash), this);

    // Ahead of the web view's own drop handling, so files always go to the
    // selection instead of being opened by the page. A web link also travels
    // as a URI list, so the list is read on entering and a drag without a
    // local file is refused before the page hears of it.
    drop_ = gtk_drop_target_new(GDK_TYPE_FILE_LIST, GDK_ACTION_COPY);
    gtk_drop_target_set_preload(drop_, TRUE);
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(drop_), GTK_PHASE_CAPTURE);
    g_signal_connect(drop_, "enter", G_CALLBACK(onDragEnter), this);
    g_signal_connect(drop_, "notify::value", G_CALLBACK(onDragValue), this);
    g_signal_connect(drop_, "leave", G_CALLBACK(onDragLeave), this);
    g_signal_connect(drop_, "drop", G_CALLBACK(onDrop), this);
    gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(drop_));
}

PageView::~PageView() {
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), this);
    g_signal_handlers_disconnect_by_data(view_, this);
    g_signal_handlers_disconnect_by_data(drop_, this);
    g_object_unref(view_);
}

void PageView::load() { webkit_web_view_load_uri(view_, address); }

void PageView::run(const std::string& script) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

bool PageView::allowed(const char* uri) {
    if (!uri) return false;
    const char* scheme = g_uri_peek_scheme(uri);
    return scheme && g_str_equal(scheme, "zint");
}

gboolean PageView::onMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                             gpointer self) {
    std::shared_ptr<WebKitScriptMessageReply> pending(webkit_script_message_reply_ref(reply),
                                                      webkit_script_message_reply_unref);
    std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(body))), g_object_unref);
    auto answer = [pending, context](const Json& result, const std::optional<std::string>& error) {
        if (error) {
            webkit_script_message_reply_return_error_message(pending.get(), error->c_str());
            return;
        }
        g_autoptr(JSCValue) value = toScript(context.get(), result);
        webkit_script_message_reply_return_value(pending.get(), value);
    };
    static_cast<PageView*>(self)->callbacks_.request(parsedBody(body), std::move(answer));
    // The signal's value says the message was taken care of; the reply itself
    // may come later.
    return TRUE;
}

gboolean PageView::onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    if (request && allowed(webkit_uri_request_get_uri(request))) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

void PageView::onCrash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto* page = static_cast<PageView*>(self);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(page->crashes_, [&](auto crash) { return now - crash > crashWindow; });
    if (page->crashes_.size() >= crashRestarts) {
        g_warning("the page's web process keeps ending; it is not started again");
        page->callbacks_.lost();
        return;
    }
    page->crashes_.push_back(now);
    page->load();
}

std::vector<std::filesystem::path> PageView::localFiles(const GValue* value) {
    std::vector<std::filesystem::path> paths;
    if (!value || !G_VALUE_HOLDS(value, GDK_TYPE_FILE_LIST)) return paths;
    auto* list = static_cast<GdkFileList*>(g_value_get_boxed(value));
    if (!list) return paths;
    GSList* files = gdk_file_list_get_files(list);
    for (GSList* item = files; item; item = item->next) {
        if (!g_file_has_uri_scheme(G_FILE(item->data), "file")) continue;
        g_autofree char* path = g_file_get_path(G_FILE(item->data));
        if (path) paths.emplace_back(path);
    }
    g_slist_free(files);
    return paths;
}

GdkDragAction PageView::onDragEnter(GtkDropTarget* target, double, double, gpointer self) {
    // The list may already be read; otherwise its arrival decides.
    onDragValue(target, nullptr, self);
    return GDK_ACTION_COPY;
}

void PageView::onDragValue(GtkDropTarget* target, GParamSpec*, gpointer self) {
    auto* page = static_cast<PageView*>(self);
    const GValue* value = gtk_drop_target_get_value(target);
    if (!value || page->announced_) return;
    if (localFiles(value).empty()) {
        gtk_drop_target_reject(target);
        return;
    }
    page->announced_ = true;
    page->callbacks_.dragging(true);
}

void PageView::onDragLeave(GtkDropTarget*, gpointer self) {
    auto* page = static_cast<PageView*>(self);
    page->announced_ = false;
    page->callbacks_.dragging(false);
}

gboolean PageView::onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer self) {
    auto* page = static_cast<PageView*>(self);
    page->announced_ = false;
    page->callbacks_.dragging(false);
    const auto paths = localFiles(value);
    page->callbacks_.dropped(paths);
    return !paths.empty();
}
