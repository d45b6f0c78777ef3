#pragma once
// The coordinator: settings, the nearby devices, incoming offers and
// transfers, outgoing jobs, history, the account's devices and the state the
// page draws from. Lives on the main thread; background threads reach it only
// by posting to the main queue.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/Dialer.h"
#include "engine/History.h"
#include "engine/Inbox.h"
#include "engine/Job.h"
#include "engine/Messages.h"
#include "engine/Outbox.h"
#include "engine/PeerEntry.h"
#include "engine/PeerTable.h"
#include "engine/Rhythm.h"
#include "engine/Running.h"
#include "engine/Selection.h"
#include "engine/SendJournal.h"
#include "engine/SendWorker.h"
#include "engine/States.h"
#include "platform/MainQueue.h"
#include "platform/Preferences.h"
#include "platform/Scratch.h"
#include "transfer/Model.h"
#include "transport/Interfaces.h"
#include "wire/ByteStream.h"
#include "wire/Identity.h"
#include "wire/Json.h"

class AccountSync;
class Core;
class Links;

// Where an Engine keeps its things, and the knobs tests turn.
struct EngineOptions {
    std::filesystem::path support;                      // identity.key lives here
    std::filesystem::path preferences;                  // the settings file
    std::string service = "Quorvel";                    // the credential store's service name
    std::optional<std::string> hubURL;                  // a test hub, unpinned
    std::filesystem::path resources;                    // the folder that may hold hub.json
    std::filesystem::path userHubFile;                  // the user's own hub.json, which wins over the resources' one
    std::filesystem::path netClass = "/sys/class/net";  // where Wi-Fi devices are recognised
    std::chrono::milliseconds askLimit{75000};          // how long an offer waits for the user
    std::chrono::milliseconds resumeWait{45000};        // how long a broken batch waits for its sender
    // How long an incoming connection may take to say what it wants (the
    // handshake and its first frame), however it trickles its bytes.
    std::chrono::milliseconds handshakeLimit{15000};
    std::uint16_t port = 53531;  // the listener's preferred port
    bool discovery = true;       // announce and listen on UDP
    // Called on the thread that placed a received file, once it stands in
    // the save folder and before it is recorded: tests stop a batch there,
    // as a kill would.
    std::function<void(const std::string& location)> placed;

    // The product's choices: ZINT_SUPPORT moves the support folder, the
    // settings suite and the credential service; ZINT_HUB_URL names a test hub.
    static EngineOptions fromEnvironment(const std::filesystem::path& resources);
};

class Engine {
public:
    explicit Engine(EngineOptions options);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Called on the main thread when the state changed (at most every 80 ms)
    // and when the user should look at the window.
    std::function<void()> changed = [] {};
    std::function<void()> attention = [] {};

    // Opens the listener, starts discovery, the cable watcher, Bluetooth when
    // enabled, the 2-second tick and the probes of typed addresses.
    void start();
    void update();

    // Settings and trust.
    void set(const std::string& key, const Json& value);
    void untrust(const std::string& id);
    Identity identity() const;
    std::filesystem::path saveFolder() const;
    std::filesystem::path partsFolder() const;
    std::uint16_t port() const;

    // The state the page draws; clears the one-shot notice.
    Json snapshot();
    // Whether the job is still under way (not yet in history): cheap enough to
    // ask at every main-loop wake-up, unlike a snapshot.
    bool running(const std::string& jobId) const { return findJob(jobId) != nullptr; }
    // Whether added items are still being looked at; as cheap.
    bool preparing() const { return outbox_.preparing(); }
    // One running job as the state shows it, without building the whole state.
    std::optional<JobView> transfer(const std::string& jobId) const {
        if (auto job = findJob(jobId)) return job->view();
        return std::nullopt;
    }
    // The parts of the state a receiving program follows, each as the state
    // shows it, without building the whole state: the first offer waiting,
    // the jobs under way and the history.
    std::optional<Json> incoming() const;
    std::vector<JobView> transfers() const;
    const Json& history() const { return history_.entries(); }
    // The whole text of a history entry, which the state shows only the start of.
    std::optional<std::string> messageText(const std::string& entryId) const;
    // One history entry as a program shows it.
    std::optional<JobView> historyEntry(const std::string& entryId) const;
    // How many items are chosen, and the one-shot notice (cleared as the
    // state clears it): for callers that need no whole state.
    std::size_t selected() const { return outbox_.selection().entries().size(); }
    std::string takeNotice() { return std::exchange(notice_, {}); }

    // Peers.
    void connect(const std::string& address);
    // An announcement heard from `address` (Discovery's receive path).
    void heard(const Json& payload, const std::string& address);
    // Checks who answers at host:port in the background and lists it under
    // `link`. `answered`, when given, gets the device's id on the main thread
    // as soon as it answers, even when the device stays listed under a better
    // link it was heard on: what the user typed counts at once.
    void probe(const std::string& host, Link link, std::uint16_t port,
               std::function<void(const std::string& id)> answered = {});
    // The local ports the cable watcher forwards now; any thread.
    void probeCable(const std::vector<std::uint16_t>& ports);

    // Incoming.
    void answer(const std::string& id, bool accept, bool trust);
    std::vector<std::filesystem::path> location(const std::string& id) const;
    // Serves one incoming connection on the calling background thread; its
    // link is worked out from the remote address unless given.
    void serve(const StreamPtr& stream, std::optional<Link> link);

    // Outgoing.
    void add(const std::vector<std::filesystem::path>& paths);
    // The same for paths as text, such as a command line's thousands: no
    // filesystem::path, with its list of parts, is made for each.
    void addPaths(std::vector<std::string> paths);
    void remove(std::int64_t index);
    void clear();
    // The id of the job it started, if it started one.
    std::optional<std::string> send(const std::string& to, const std::optional<std::string>& text);
    // Sends the chosen items to whichever device answers at a typed address,
    // on one connection per attempt and with no question first: the user
    // named the host. The identity in the accept is still checked, and the
    // job shows it. Needs no start(): nothing else is opened for it.
    std::optional<std::string> sendTo(const std::string& host, std::uint16_t port);
    // Sends the items of a failed or cancelled send from history again to
    // the same device; the receiver continues where it stopped.
    void resend(const std::string& entryId);
    void cancel(const std::string& id);
    void forget(const std::optional<std::string>& id);

    // Account. `done` gets nullopt on success or the error's text.
    using Done = std::function<void(const std::optional<std::string>& error)>;
    void signIn(const std::string& login, const std::string& password, const std::optional<std::string>& invite,
                Done done);
    void signOut();
    void syncAccount();
    // Connects the hub named by a pasted invitation or address line (see
    // HubLine): writes the user's hub.json and uses it at once. Returns the
    // invitation code the line carried. Throws VaultError when the line is
    // not one, std::system_error when the file cannot be written.
    std::optional<std::string> connectHub(const std::string& line);
    // Signs out and removes the user's hub.json; a hub the program came with
    // (or a test hub) is used again.
    void disconnectHub();

    // A way back to the Engine from another thread: posts run only while the
    // Engine still exists.
    class Handle;

private:
    using Pending = Inbox::Pending;
    class Connection;

    // Incoming steps, on the main thread.
    bool list(const std::shared_ptr<Pending>& pending);
    // False when it was no longer listed (answered, or given up for room).
    bool unlist(const std::shared_ptr<Pending>& pending);
    // Tells in the history that an offer was refused without the user's answer, and why.
    void refused(const Pending& pending, const std::string& why);
    void started(const Offer& offer, const std::shared_ptr<CancelFlag>& flag, Link link);
    void progressed(const std::string& batch, const std::shared_ptr<CancelFlag>& flag, std::int64_t done,
                    const std::string& name);
    void completed(const Offer& offer, const std::vector<Saved>& saved);
    void interrupted(const std::string& batch, const std::shared_ptr<CancelFlag>& flag);
    // The sender broke the batch off on purpose: it ends now, nothing waits for it.
    void stoppedBySender(const std::string& batch, const std::shared_ptr<CancelFlag>& flag);

    // Peers, on the main thread.
    std::optional<Bytes> announcement() const;
    void tick();
    // Removes the part files of transfers nobody came back for, on a thread
    // of its own; those of running and waiting batches stay.
    void sweepParts();
    void found(const Peer& peer, const std::string& host, Link link, std::uint16_t port);
    // Tells admission where devices proved who they are.
    void provenChanged();
    Link linkOf(const std::string& address);
    bool isTrusted(const std::string& id) const;
    Json trusted() const;
    // Settings with more to them than the stored value: the own name (cut,
    // and announced; false when nothing is left of it) and the switches
    // that start or stop a link.
    bool rename(const std::string& given);
    void switched(const std::string& key, bool on);

    // Jobs.
    std::optional<PeerEntry> reachable(const std::string& to);
    std::optional<std::string> sendChosen(const PeerEntry& target);
    // Lists a send as under way and journals it, so that the next run tells
    // how it ended if this one does not see it end.
    std::shared_ptr<Job> newSend(const PeerEntry& target, const std::vector<OutFile>& files,
                                 const std::optional<std::string>& text, const std::string& title,
                                 std::vector<std::filesystem::path> sources, std::string batch);
    // How a send's worker reaches its job and this Engine from its thread.
    SendWorker::Owner ownerOf(const std::shared_ptr<Job>& job, const PeerEntry& target) const;
    // `batch` continues a batch sent before (empty: a new one).
    std::string launch(const PeerEntry& target, std::vector<OutFile> files,
                       std::vector<std::shared_ptr<Scratch::File>> scratch, const std::optional<std::string>& text,
                       const std::string& title, std::vector<std::filesystem::path> sources, std::string batch = {});
    void finish(const std::shared_ptr<Job>& job, JobStatus status, const std::string& error);
    // The history entry of a job as it stands.
    Json entryOf(const Job& job) const;
    std::shared_ptr<Job> findJob(const std::string& id) const;
    void noticeAndUpdate(const std::string& text);
    void signedOut();

    Handle handle() const;
    // `onSpoke`, when given, is called once the connection has said what it wants.
    static void serveWith(const Handle& self, const std::shared_ptr<Core>& core, const StreamPtr& stream,
                          std::optional<Link> link, const std::function<void()>& onSpoke = {});
    // The listener, discovery, cable and Bluetooth, wired to this Engine.
    std::unique_ptr<Links> makeLinks();

    EngineOptions options_;
    std::shared_ptr<Core> core_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::unique_ptr<AccountSync> account_;  // the account and the devices it lists
    std::unique_ptr<Links> links_;

    PeerTable peers_;
    Outbox outbox_;
    Running running_;  // the jobs under way, and the keep-awake hold
    History history_;
    SendJournal sends_;  // the running sends, kept for the next run
    Inbox inbox_;
    Dialer dialer_;  // the address the user typed last
    std::string notice_;
    Rhythm rhythm_;  // the tick and the coalesced updates; first to stop
};

class Engine::Handle {
public:
    Handle(Engine* engine, std::weak_ptr<int> alive) : engine_(engine), alive_(std::move(alive)) {}
    // Runs `task` on the main thread, unless the Engine is gone by then.
    void post(std::function<void(Engine&)> task) const;
    // Runs `task` on the main thread and waits; `fallback` when the Engine is gone.
    template <typename R>
    R sync(std::function<R(Engine&)> task, R fallback) const {
        return MainQueue::sync([&]() -> R { return alive_.expired() ? fallback : task(*engine_); });
    }

private:
    Engine* engine_;
    std::weak_ptr<int> alive_;
};
