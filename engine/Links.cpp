/*
 * Connects the listener, discovery, the cable watcher and Bluetooth to the owner's hooks. Streams
 * from the listener and from Bluetooth pass through one shared admission before the serve hook
 * sees them, while discovery and the cable watcher only report what they find. start() settles the
 * port first, because the cable watcher is handed it.
 */
#include "engine/Links.h"

#include "transport/TCPServer.h"

Links::Links(std::uint16_t port, bool discovery, Hooks hooks)
    : preferred_(port),
      discovery_(discovery),
      hooks_(std::move(hooks)),
      port_(tcpPort),
      admission_(std::make_shared<Admission>()) {}

// Defined here, where TCPServer is a complete type: the header only declares it, and unique_ptr
// needs the full type to delete it.
Links::~Links() = default;

std::optional<std::string> Links::start(bool cableOn, bool bluetoothOn) {
    std::optional<std::string> problem;
    try {
        server_ = std::make_unique<TCPServer>(preferred_, [admit = admitter()](std::shared_ptr<TCPStream> stream) {
            std::optional<Link> link;
            // The cable's reverse tunnel arrives from this computer itself.
            if (stream->remote() == "127.0.0.1") link = Link::cable;
            admit(stream, stream->remote(), link);
        });
        port_ = server_->port();
    } catch (const std::exception& error) {
        problem = error.what();
        port_ = tcpPort;
    }
    if (discovery_) {
        announcer_ = std::make_shared<Discovery>();
        // Both hooks are in place before start(), as discovery calls them from its own threads.
        announcer_->announcement = hooks_.announcement;
        announcer_->heard = hooks_.heard;
        try {
            announcer_->start();
        } catch (const std::exception& error) {
            // One message is returned: if the listener failed too, discovery's replaces it.
            problem = error.what();
        }
    }
    setCable(cableOn);
    // Made now even when switched off: paired devices are listed from it,
    // and its bus is ready by the time the page asks.
    bluetooth();
    if (bluetoothOn) bluetooth_->start();
    return problem;
}

void Links::announce(const std::optional<std::vector<std::string>>& targets) {
    if (announcer_) announcer_->announce(targets);
}

void Links::setCable(bool on) {
    if (!cable_) {
        // Its watcher is a thread: none until a cable is wanted.
        if (!on) return;
        cable_ = std::make_unique<Cable>();
        cable_->found = hooks_.cable;
    }
    // Handed over on every call and before switching on, so the watcher works with the port
    // start() settled.
    cable_->listenPort = port_;
    cable_->setEnabled(on);
}

bool Links::cableAvailable() const { return Cable::defaultPath().has_value(); }

void Links::setBluetooth(bool on) {
    if (on) {
        bluetooth().start();
    } else if (bluetooth_) {
        // Switching off never creates the service just to stop it.
        bluetooth_->stop();
    }
}

bool Links::bluetoothPowered() { return bluetooth().powered(); }

std::vector<PairedDevice> Links::paired() { return bluetooth().paired(); }

Links::Admit Links::admitter() const {
    // Captures copies instead of `this`, so the callback can run on another thread without
    // touching Links' members.
    return [admission = admission_, serve = hooks_.serve](const StreamPtr& stream, const std::string& address,
                                                          std::optional<Link> link) {
        std::shared_ptr<Admission::Ticket> ticket = Admission::admit(admission, address, stream);
        // Without a ticket, serve is not called at all; either refusal closes the stream here.
        if (!ticket || !serve(stream, link, ticket)) stream->close();
    };
}

Bluetooth& Links::bluetooth() {
    if (!bluetooth_) {
        bluetooth_ = std::make_unique<Bluetooth>();
        bluetooth_->incoming = [admit = admitter()](StreamPtr stream) { admit(stream, "bluetooth", Link::bluetooth); };
    }
    return *bluetooth_;
}
