#pragma once
// The desktop program: one GtkApplication instance per support folder. The
// first start builds the window and the page and starts the Engine; starting
// it again, or opening files with it, brings that window back. Closing the
// window keeps everything running; only the menu's quit ends the program.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "app/Attention.h"
#include "bridge/Bridge.h"
#include "wire/Json.h"

class Engine;
class GtkDesktop;
class MainWindow;
class PageView;
class SmokeProbe;
class StatusIcon;

class Application {
public:
    Application();
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    int run(int argc, char** argv);

private:
    static void onStartup(GApplication*, gpointer self);
    static void onActivate(GApplication*, gpointer self);
    static void onOpen(GApplication*, GFile** files, int count, const char*, gpointer self);
    static void onShutdown(GApplication*, gpointer self);

    void launch();
    GMenuModel* menu();
    void addActions();
    void windowActions();
    void editActions();
    void historyActions();
    void editPage(const char* command);
    // Shows the window and the chooser for "files" or "folder".
    void pick(const std::string& kind);
    void request(const Json& body, Bridge::Reply reply);
    void emit(const std::string& name, const Json& payload);
    void attend();
    void notify();
    void stateChanged();
    void send(const Attention::Notice& notice);
    void showShortcuts();
    // Where the files of a history entry lie now.
    std::vector<std::string> receivedAt(const std::string& entryId) const;
    void showAbout();

    GtkApplication* application_;
    bool inspect_ = false;
    Json latest_;  // the state last pushed to the page
    bool pageReady_ = false;
    std::string toldSent_;      // the history entry of the last send told as arrived
    bool historySeen_ = false;  // the history the program started with was looked at
    std::string toldOffer_;     // the offer a notice stands for now
    std::unique_ptr<Engine> engine_;
    std::unique_ptr<PageView> page_;
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<GtkDesktop> desktop_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<SmokeProbe> probe_;
    std::unique_ptr<StatusIcon> statusIcon_;
};
