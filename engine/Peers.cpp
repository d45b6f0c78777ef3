// The Engine's side of the nearby devices: announcements heard, probes of
// typed addresses and cable ports, and the address the user is dialing.
#include "engine/Admission.h"
#include "engine/Core.h"
#include "engine/Engine.h"
#include "engine/Limits.h"
#include "engine/Links.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "transfer/Transfer.h"
#include "transport/Interfaces.h"
#include "transport/TCPStream.h"
#include "wire/Channel.h"

std::optional<Bytes> Engine::announcement() const {
    if (!core_->defaults.boolean("visible")) return std::nullopt;
    Identity me = identity();
    return json({{"zint", 1}, {"id", me.id()}, {"name", me.name}, {"platform", me.platform}, {"port", links_->port()}});
}

void Engine::heard(const Json& payload, const std::string& address) {
    PeerTable::Heard heard = peers_.heard(payload, address, identity().id());
    if (heard == PeerTable::Heard::elsewhere) {
        // Who answers there? A device that really moved proves it; an
        // impostor does not, and the proven address stays in use.
        std::string id = stringAt(payload, "id").value_or("");
        std::optional<std::int64_t> port = integerAt(payload, "port");
        if (port && peers_.recheckDue(id)) probe(address, peers_.linkOf(address), static_cast<std::uint16_t>(*port));
        return;
    }
    // A device new to us hears of us at once rather than at our next beat.
    if (heard == PeerTable::Heard::added) links_->announce(std::vector<std::string>{address});
    if (heard == PeerTable::Heard::added || heard == PeerTable::Heard::changed) update();
}

Link Engine::linkOf(const std::string& address) { return peers_.linkOf(address); }

void Engine::tick() {
    rhythm_.beat();
    bool aged = peers_.age();
    if (aged) provenChanged();
    if (rhythm_.falls(Limits::manualProbeEvery))
        for (const std::string& address : peers_.typed()) probe(address, Link::manual, tcpPort);
    if (rhythm_.falls(Limits::accountSyncEvery, 1)) syncAccount();
    if (rhythm_.falls(Limits::partsSweepEvery)) sweepParts();
    if (core_->defaults.boolean("bluetooth") && rhythm_.falls(Limits::bluetoothWakeEvery)) {
        links_->setBluetooth(true);
        update();
    }
    if (aged) update();
}

void Engine::probe(const std::string& host, Link link, std::uint16_t port,
                   std::function<void(const std::string& id)> answered) {
    Identity me = identity();
    Handle self = handle();
    // Without a thread to spare the probe is skipped; the next tick tries again.
    (void)Threads::startDetached([self, host, link, port, me, answered] {
        try {
            auto stream = TCPStream::connect(host, port, Limits::probeConnect);
            stream->setTimeouts(Limits::probeReadWrite, Limits::probeReadWrite);
            Peer peer = Transfer::identify(stream, me);
            if (peer.id == me.id()) return;
            self.post([peer, host, link, port, answered](Engine& engine) {
                engine.found(peer, host, link, port);
                if (answered) answered(peer.id);
            });
        } catch (const std::exception&) {
        }
    });
}

void Engine::found(const Peer& peer, const std::string& host, Link link, std::uint16_t port) {
    bool shown = peers_.found(peer, host, link, port);
    provenChanged();
    if (shown) update();
}

void Engine::provenChanged() { links_->admission()->setProven(peers_.provenHosts()); }

void Engine::probeCable(const std::vector<std::uint16_t>& ports) {
    Handle self = handle();
    self.post([ports](Engine& engine) {
        if (ports.empty()) {
            engine.peers_.drop(Link::cable);
            engine.update();
            return;
        }
        for (std::uint16_t port : ports) engine.probe("127.0.0.1", Link::cable, port);
    });
}

void Engine::connect(const std::string& typed) {
    std::optional<std::int64_t> serial = dialer_.begin(typed);
    update();
    if (!serial) return;
    const std::string address = dialer_.address();
    Identity me = identity();
    Handle self = handle();
    bool started = Threads::startDetached([self, address, me, serial = *serial] {
        Peer peer;
        try {
            auto stream = TCPStream::connect(address, tcpPort);
            stream->setTimeouts(Limits::probeReadWrite, Limits::probeReadWrite);
            peer = Transfer::identify(stream, me);
        } catch (const std::exception&) {
            self.post([serial](Engine& engine) {
                if (engine.dialer_.unanswered(serial)) engine.update();
            });
            return;
        }
        self.post([address, serial, peer](Engine& engine) {
            // This computer's own address is nothing to connect to or to remember.
            if (peer.id == engine.identity().id()) {
                if (engine.dialer_.answeredByThisComputer(serial)) engine.update();
                return;
            }
            engine.peers_.typed(address);
            engine.core_->defaults.set("manual", engine.peers_.typed());
            // The device just answered: it is listed from that answer, not asked again.
            engine.found(peer, address, Link::manual, tcpPort);
            if (engine.dialer_.found(serial, peer.id)) engine.update();
        });
    });
    if (!started && dialer_.unanswered(*serial)) update();
}
