#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ChildEnvironment.h"
#include "app/PageView.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

// The fixture page (fixture/web/probe.js) reports through the bridge what it
// could reach; this records every request and answers like a small bridge.
struct Recorder {
    std::multimap<std::string, Json> requests;

    void handle(const Json& body, Bridge::Reply reply) {
        const std::string method = stringAt(body, "method").value_or("");
        const Json* args = valueAt(body, "args");
        requests.emplace(method, args ? *args : Json());
        if (method == "echo") {
            reply(*args, std::nullopt);
        } else if (method == "fail") {
            reply(nullptr, std::string("Сбой моста"));
        } else {
            reply(nullptr, std::nullopt);
        }
    }
    size_t count(const std::string& method) const { return requests.count(method); }
    const Json& last(const std::string& method) const { return std::prev(requests.upper_bound(method))->second; }
};

struct Window {
    GtkWidget* window = gtk_window_new();
    ~Window() { gtk_window_destroy(GTK_WINDOW(window)); }
};

// The fixture page shown in a window of its own, its requests recorded.
struct ShownPage {
    Recorder recorder;
    int lost = 0;  // times the page was given up
    PageView page{std::filesystem::path(QUORVEL_APP_FIXTURE) / "web",
                  false,
                  {[this](const Json& body, Bridge::Reply reply) { recorder.handle(body, std::move(reply)); },
                   [](bool) {}, [](const std::vector<std::filesystem::path>&) {}, [this] { ++lost; }}};
    Window window;

    ShownPage() {
        gtk_window_set_child(GTK_WINDOW(window.window), page.widget());
        gtk_window_set_default_size(GTK_WINDOW(window.window), 600, 400);
        gtk_window_present(GTK_WINDOW(window.window));
        page.load();
    }
};

}  // namespace

TEST(PageView, OnlyThePagesOwnSchemeIsShown) {
    for (const char* uri : {"zint://app/index.html", "zint://other/x.js", "ZINT://app/"}) {
        EXPECT_TRUE(PageView::allowed(uri)) << uri;
    }
    for (const char* uri : {"https://example.org/", "http://127.0.0.1/", "file:///etc/passwd", "about:blank",
                            "javascript:alert(1)", "zint", ""}) {
        EXPECT_FALSE(PageView::allowed(uri)) << uri;
    }
    EXPECT_FALSE(PageView::allowed(nullptr));
}

TEST(PageView, OnlyLocalFilesOfADragCount) {
    // A web link or a link inside the page travels as a URI list too; only
    // file addresses may reach the selection, in the order they came.
    const auto filesOf = [](std::initializer_list<const char*> uris) {
        GSList* files = nullptr;
        for (const char* uri : uris) files = g_slist_append(files, g_file_new_for_uri(uri));
        GValue value = G_VALUE_INIT;
        g_value_init(&value, GDK_TYPE_FILE_LIST);
        g_value_take_boxed(&value, gdk_file_list_new_from_list(files));
        g_slist_free_full(files, g_object_unref);
        auto paths = PageView::localFiles(&value);
        g_value_unset(&value);
        return paths;
    };
    using Paths = std::vector<std::filesystem::path>;
    EXPECT_EQ(
        filesOf({"file:///tmp/b.txt", "https://example.org/a.html", "zint://app/index.html", "file:///tmp/%D0%B0.jpg"}),
        (Paths{"/tmp/b.txt", "/tmp/а.jpg"}));
    EXPECT_TRUE(filesOf({"https://example.org/", "zint://app/index.html"}).empty());
    EXPECT_TRUE(filesOf({}).empty());

    GValue text = G_VALUE_INIT;
    g_value_init(&text, G_TYPE_STRING);
    g_value_set_static_string(&text, "file:///tmp/b.txt");
    EXPECT_TRUE(PageView::localFiles(&text).empty());
    g_value_unset(&text);
    EXPECT_TRUE(PageView::localFiles(nullptr).empty());
}

TEST(PageView, ServesThePageAndCarriesRequestsRepliesAndErrors) {
    ShownPage shown;
    Recorder& recorder = shown.recorder;
    ASSERT_TRUE(MainQueue::runUntil([&] { return recorder.count("after") > 0; }, 30s))
        << "the fixture page never finished";
    const Json& report = recorder.last("report");
    EXPECT_EQ(report.value("css", ""), "text/css; charset=utf-8");
    EXPECT_EQ(report.value("unknown", ""), "application/octet-stream");
    EXPECT_EQ(report.value("missing", ""), "failed");
    EXPECT_EQ(report.value("haptic", ""), "function");
    EXPECT_EQ(report.value("text", ""), "Привет");
    EXPECT_EQ(report["echo"], (Json{{"value", "Ёж"}, {"list", {1, 2}}}));
    EXPECT_EQ(report.value("error", ""), "Сбой моста");
    // The page tried to leave for a web address and stayed.
    EXPECT_EQ(recorder.last("after").value("location", ""), PageView::address);

    // A crashed web process brings the page back by itself.
    webkit_web_view_terminate_web_process(shown.page.view());
    EXPECT_TRUE(MainQueue::runUntil([&] { return recorder.count("after") > 1; }, 30s));
    EXPECT_EQ(recorder.count("report"), 2u);
    EXPECT_EQ(shown.lost, 0);
}

// A web process that cannot start (here: no OpenGL vendor, which WebKit
// needs) dies at every start; it is brought back a few times, then left.
TEST(PageView, AWebProcessThatDiesAtEveryStartIsNotStartedWithoutEnd) {
    // Read when a web process starts; this process has its OpenGL already.
    g_setenv("__EGL_VENDOR_LIBRARY_FILENAMES", "/nonexistent/vendor.json", TRUE);
    int ended = 0;
    {
        ShownPage shown;
        g_signal_connect(shown.page.view(), "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer count) {
                             ++*static_cast<int*>(count);
                         }),
                         &ended);
        const int expected = static_cast<int>(PageView::crashRestarts) + 1;
        EXPECT_TRUE(MainQueue::runUntil([&] { return ended >= expected; }, 60s));
        // No further start: none ends after the last.
        MainQueue::runUntil([&] { return ended > expected; }, 5s);
        EXPECT_EQ(ended, expected);
        // Given up once, so that the window can say so.
        EXPECT_EQ(shown.lost, 1);
        g_signal_handlers_disconnect_by_data(shown.page.view(), &ended);
    }
    g_unsetenv("__EGL_VENDOR_LIBRARY_FILENAMES");
}

namespace {

// The web processes this one started (the tests run them unsandboxed, as its
// children), each with its environment.
std::map<std::string, std::vector<std::string>> webProcesses() {
    std::map<std::string, std::vector<std::string>> found;
    for (const auto& process : std::filesystem::directory_iterator("/proc")) {
        std::string name;
        std::getline(std::ifstream(process.path() / "comm"), name);
        std::ifstream stat(process.path() / "stat");
        std::string pid, comm, state, parent;
        stat >> pid >> comm >> state >> parent;
        if (name != "WebKitWebProces" || parent != std::to_string(getpid())) continue;
        std::ifstream file(process.path() / "environ");
        auto& variables = found[pid];
        for (std::string variable; std::getline(file, variable, '\0');) variables.push_back(variable);
    }
    return found;
}

}  // namespace

TEST(PageView, WebProcessesRunScriptsWithoutTheJitButProgramsOpenedFromHereDoNot) {
    // What the user chose stands.
    g_setenv("JSC_useJIT", "1", TRUE);
    PageView::leanProcesses();
    EXPECT_STREQ(g_getenv("JSC_useJIT"), "1");
    g_unsetenv("JSC_useJIT");

    PageView::leanProcesses();
    const auto earlier = webProcesses();
    ShownPage shown;
    ASSERT_TRUE(MainQueue::runUntil([&] { return shown.recorder.count("after") > 0; }, 30s));
    int started = 0;
    for (const auto& [pid, variables] : webProcesses()) {
        if (earlier.contains(pid)) continue;
        ++started;
        EXPECT_NE(std::find(variables.begin(), variables.end(), "JSC_useJIT=0"), variables.end());
    }
    EXPECT_GT(started, 0);
    g_autoptr(GAppLaunchContext) launch = g_app_launch_context_new();
    ChildEnvironment::leaveOut(launch);
    g_auto(GStrv) environment = g_app_launch_context_get_environment(launch);
    EXPECT_EQ(g_environ_getenv(environment, "JSC_useJIT"), nullptr);
}

TEST(PageView, EventScriptsReachThePage) {
    ShownPage shown;
    Recorder& recorder = shown.recorder;
    ASSERT_TRUE(MainQueue::runUntil([&] { return recorder.count("after") > 0; }, 30s));
    shown.page.run("window.webkit.messageHandlers.zint.postMessage({method: 'event', args: {seen: document.title}})");
    ASSERT_TRUE(MainQueue::runUntil([&] { return recorder.count("event") > 0; }, 10s));
    EXPECT_EQ(recorder.last("event").value("seen", ""), "Проверка");
}

TEST(PageView, InspectorOnlyWhenAskedFor) {
    for (const bool inspectable : {false, true}) {
        PageView page(std::filesystem::path(QUORVEL_APP_FIXTURE) / "web", inspectable, {});
        EXPECT_EQ(
            static_cast<bool>(webkit_settings_get_enable_developer_extras(webkit_web_view_get_settings(page.view()))),
            inspectable);
    }
}
